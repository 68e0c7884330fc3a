zerith_add_module(zerith.log.commands.parser.xml_results
  src/zerith/log/commands/parser/xml_results/module.cpp
  src/zerith/log/commands/parser/xml_results/document.cpp
  src/zerith/log/commands/parser/xml_results/records.cpp)
