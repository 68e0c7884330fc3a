zerith_add_module(zerith.log.colour src/zerith/log/colour.cpp)
