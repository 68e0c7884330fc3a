zerith_add_module(zerith.log.commands.parser.xunit_results
  src/zerith/log/commands/parser/xunit_results/module.cpp
  src/zerith/log/commands/parser/xunit_results/test_objects.cpp
  src/zerith/log/commands/parser/xunit_results/reading.cpp
  src/zerith/log/commands/parser/xunit_results/organizing.cpp
  src/zerith/log/commands/parser/xunit_results/document.cpp
  src/zerith/log/commands/parser/xunit_results/outcomes.cpp)
