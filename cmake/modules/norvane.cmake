zerith_add_module(zerith.log.norvane
  src/zerith/log/norvane/module.cpp
  src/zerith/log/norvane/hot_path.cpp
  src/zerith/log/norvane/record.cpp
  src/zerith/log/norvane/formatters.cpp
  src/zerith/log/norvane/screen_handler.cpp
  src/zerith/log/norvane/task_log_handler.cpp
  src/zerith/log/norvane/fork.cpp)
