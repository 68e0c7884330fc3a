zerith_add_module(zerith.log.commands.archive src/zerith/log/commands/archive.cpp)
