# The fast YAML load shared by the readers of YAML documents (the job report
# and the clean run): libyaml's events (Debian's libyaml-dev) built straight
# into the safe loader's objects.
find_path(YAML_INCLUDE_DIR yaml.h REQUIRED)
find_library(YAML_LIBRARY yaml REQUIRED)

add_library(zerith_yaml_load STATIC src/zerith/log/commands/parser/_yaml_load/fast_load.cpp)
target_include_directories(zerith_yaml_load PRIVATE ${YAML_INCLUDE_DIR})
target_link_libraries(zerith_yaml_load PUBLIC pyhost PRIVATE ${YAML_LIBRARY})
target_compile_options(zerith_yaml_load PRIVATE -Wall -Wextra)
