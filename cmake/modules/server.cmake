zerith_add_module(zerith.log.commands.server
  src/zerith/log/commands/server/module.cpp
  src/zerith/log/commands/server/guard.cpp
  src/zerith/log/commands/server/json.cpp
  src/zerith/log/commands/server/paging.cpp
  src/zerith/log/commands/server/lookup.cpp
  src/zerith/log/commands/server/archive_routes.cpp
  src/zerith/log/commands/server/section_routes.cpp
  src/zerith/log/commands/server/log_routes.cpp
  src/zerith/log/commands/server/execution_routes.cpp
  src/zerith/log/commands/server/page_routes.cpp
  src/zerith/log/commands/server/outcome.cpp
  src/zerith/log/commands/server/robot_pages.cpp
  src/zerith/log/commands/server/script_sections.cpp
  src/zerith/log/commands/server/archive_names.cpp)
# The viewer page the server base serves: plain HTML, CSS and ES modules, with
# the vendored Socket.IO client and its licence.
install(DIRECTORY src/zerith/log/commands/static DESTINATION zerith/log/commands)
