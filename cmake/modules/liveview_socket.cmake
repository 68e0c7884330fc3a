zerith_add_module(zerith.log.commands._liveview_socket
  src/zerith/log/commands/_liveview_socket/module.cpp
  src/zerith/log/commands/_liveview_socket/server.cpp
  src/zerith/log/commands/_liveview_socket/commands.cpp
  src/zerith/log/commands/_liveview_socket/tails.cpp
  src/zerith/log/commands/_liveview_socket/broadcast.cpp
  src/zerith/log/commands/_liveview_socket/lines.cpp)
