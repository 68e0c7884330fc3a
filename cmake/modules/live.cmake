zerith_add_module(zerith.log.commands.parser.live src/zerith/log/commands/parser/live.cpp)
