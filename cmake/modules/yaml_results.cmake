zerith_add_module(zerith.log.commands.parser.yaml_results
                  src/zerith/log/commands/parser/yaml_results.cpp)
