# The clean-run reader loads its YAML document as the job report's reader does
# (yaml_load.cmake).
zerith_add_module(zerith.log.commands.parser.mopline_results
                  src/zerith/log/commands/parser/mopline_results.cpp)
target_link_libraries(zerith_log_commands_parser_mopline_results PRIVATE zerith_yaml_load)
