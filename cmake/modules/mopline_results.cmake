zerith_add_module(zerith.log.commands.parser.mopline_results
                  src/zerith/log/commands/parser/mopline_results.cpp)
