zerith_add_module(zerith.log.commands.parser._reader_errors
                  src/zerith/log/commands/parser/_reader_errors.cpp)
