# The job-report reader builds results.yaml with the fast load (yaml_load.cmake),
# with PyYAML's safe loader for what that load leaves alone.
zerith_add_module(zerith.log.commands.parser.yaml_results
                  src/zerith/log/commands/parser/yaml_results.cpp
                  src/zerith/log/commands/parser/_yaml_load/fast_json.cpp)
target_link_libraries(zerith_log_commands_parser_yaml_results PRIVATE zerith_yaml_load)
