# The job-report reader builds results.yaml from libyaml's events (Debian's
# libyaml-dev), with PyYAML's safe loader for what that load leaves alone.
find_path(YAML_INCLUDE_DIR yaml.h REQUIRED)
find_library(YAML_LIBRARY yaml REQUIRED)

zerith_add_module(zerith.log.commands.parser.yaml_results
                  src/zerith/log/commands/parser/yaml_results.cpp
                  src/zerith/log/commands/parser/_yaml_load/fast_load.cpp
                  src/zerith/log/commands/parser/_yaml_load/fast_json.cpp)
target_include_directories(zerith_log_commands_parser_yaml_results PRIVATE ${YAML_INCLUDE_DIR})
target_link_libraries(zerith_log_commands_parser_yaml_results PRIVATE ${YAML_LIBRARY})
