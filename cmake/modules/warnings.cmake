zerith_add_module(zerith.log.warnings src/zerith/log/warnings.cpp)
