zerith_add_module(zerith.log.commands.logs src/zerith/log/commands/logs.cpp)
