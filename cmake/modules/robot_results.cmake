zerith_add_module(zerith.log.commands.parser.robot_results
                  src/zerith/log/commands/parser/robot_results/module.cpp
                  src/zerith/log/commands/parser/robot_results/times.cpp)
