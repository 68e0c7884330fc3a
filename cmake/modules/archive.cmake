zerith_add_module(zerith.log.commands.archive
  src/zerith/log/commands/archive/module.cpp
  src/zerith/log/commands/archive/slices.cpp
  src/zerith/log/commands/archive/archive.cpp
  src/zerith/log/commands/archive/unpack.cpp
  src/zerith/log/commands/archive/cache.cpp
  src/zerith/log/commands/archive/tempdirs.cpp
  src/zerith/log/commands/archive/identity.cpp
  src/zerith/log/commands/archive/runinfo.cpp)
# Result archives are unpacked with zlib's inflate (Debian's zlib1g-dev).
find_package(ZLIB REQUIRED)
target_link_libraries(zerith_log_commands_archive PRIVATE ZLIB::ZLIB)
