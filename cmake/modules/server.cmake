zerith_add_module(zerith.log.commands.server
  src/zerith/log/commands/server.cpp
  src/zerith/log/commands/server/outcome.cpp
  src/zerith/log/commands/server/robot_pages.cpp
  src/zerith/log/commands/server/archive_names.cpp)
# The viewer page the server base serves: plain HTML, CSS and ES modules, with
# the vendored Socket.IO client and its licence.
install(DIRECTORY src/zerith/log/commands/static DESTINATION zerith/log/commands)
