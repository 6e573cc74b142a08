# libFuzzer targets, built by clang in a build of their own (scripts/test.sh configures it).
# Each tests/fuzz/<name>_fuzz.cpp is one target; its seeds are tests/fuzz/corpus/<name>/.
# Only the modules that parse outside input are compiled here, to keep this build short.
enable_testing()
file(GLOB FUZZ_LIB_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/core/*.cpp
  ${PROJECT_SOURCE_DIR}/src/json/*.cpp
  ${PROJECT_SOURCE_DIR}/src/models/*.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/ip_address.cpp
  ${PROJECT_SOURCE_DIR}/src/capture/packet_*.cpp)
# Asio stays header-only here: the few units of these that use it cost less than compiling the
# whole of Asio's own part once.
list(FILTER FUZZ_LIB_SOURCES EXCLUDE REGEX ".*/src/core/asio_compiled\\.cpp$")
list(REMOVE_ITEM CORVANTIDE_DEFINES BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
# Line tables are all a crash report needs to name the file and line.
set(FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -gline-tables-only -O1)
add_library(corvantide_fuzz_core STATIC ${FUZZ_LIB_SOURCES})
target_compile_options(corvantide_fuzz_core PRIVATE ${FUZZ_FLAGS})
corvantide_link(corvantide_fuzz_core)
include(${PROJECT_SOURCE_DIR}/cmake/unity_groups.cmake)
corvantide_unity_groups(corvantide_fuzz_core ${FUZZ_LIB_SOURCES})

file(GLOB FUZZ_TARGETS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
foreach(source ${FUZZ_TARGETS})
  get_filename_component(name ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" corpus ${name})
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE ${FUZZ_FLAGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE corvantide_fuzz_core)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/corpus/${corpus})
  # New inputs go to the build's own corpus folder; the committed seeds are only read.
  add_test(NAME ${name}_smoke
    COMMAND ${name} -max_total_time=10 -rss_limit_mb=2048 ${CMAKE_BINARY_DIR}/corpus/${corpus}
            ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${corpus})
  set_tests_properties(${name}_smoke PROPERTIES TIMEOUT 120 LABELS fuzz)
endforeach()
