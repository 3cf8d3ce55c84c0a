# Build conventions shared by every folder.

find_package(Threads REQUIRED)

add_compile_options(-Wall -Wextra -Wshadow -Wconversion -Wsign-conversion
                    -Wno-missing-field-initializers)
if(HANDSET_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Werror)
endif()

if(HANDSET_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(HANDSET_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "HANDSET_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(NOT HANDSET_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Runs a unit test binary in private IPC, PID and mount namespaces (see sim/nswrap).
set(HANDSET_NSWRAP "" CACHE INTERNAL "namespace wrapper for unit tests")

# handset_gtest(<name> SOURCES ... [LIBS ...] [NAMESPACED])
# A GoogleTest binary whose cases CTest lists by name, labelled "unit".
# NAMESPACED: the binary creates System V objects or sends signals, so every
# case runs through the namespace wrapper.
function(handset_gtest name)
  if(HANDSET_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "NAMESPACED" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock
                        Threads::Threads)
  set(props LABELS unit)
  if(T_NAMESPACED)
    if(NOT HANDSET_NSWRAP)
      message(FATAL_ERROR "${name}: NAMESPACED needs sim/nswrap")
    endif()
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${HANDSET_NSWRAP}")
    add_dependencies(${name} nswrap)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES ${props})
endfunction()

# handset_fuzz(<name> SOURCES ... [LIBS ...]): a libFuzzer target.
function(handset_fuzz name)
  if(NOT HANDSET_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY HANDSET_FUZZ_TARGETS ${name})
endfunction()
