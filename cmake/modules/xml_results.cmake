zerith_add_module(zerith.log.commands.parser.xml_results
  src/zerith/log/commands/parser/xml_results/module.cpp
  src/zerith/log/commands/parser/xml_results/document.cpp
  src/zerith/log/commands/parser/xml_results/records.cpp
  src/zerith/log/commands/parser/xml_results/tree.cpp)
# The document is loaded by the interpreter's own expat, reached through
# pyexpat's C interface (no library is linked): expat's header gives its types.
find_path(EXPAT_INCLUDE_DIR expat.h REQUIRED)
target_include_directories(zerith_log_commands_parser_xml_results PRIVATE ${EXPAT_INCLUDE_DIR})
