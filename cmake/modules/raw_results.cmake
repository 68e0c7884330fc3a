zerith_add_module(zerith.log.commands.parser.raw_results
                  src/zerith/log/commands/parser/raw_results.cpp)
