zerith_add_module(zerith.log.commands.archive_catalog src/zerith/log/commands/archive_catalog.cpp)
