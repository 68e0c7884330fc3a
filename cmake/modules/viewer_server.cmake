zerith_add_module(zerith.log.commands.viewer_server src/zerith/log/commands/viewer_server.cpp)
