zerith_add_module(zerith.log.commands.parser._results_base
  src/zerith/log/commands/parser/_results_base/module.cpp
  src/zerith/log/commands/parser/_results_base/reader.cpp
  src/zerith/log/commands/parser/_results_base/section.cpp
  src/zerith/log/commands/parser/_results_base/robot.cpp
  src/zerith/log/commands/parser/_results_base/executions.cpp
  src/zerith/log/commands/parser/_results_base/name_uuid.cpp)
