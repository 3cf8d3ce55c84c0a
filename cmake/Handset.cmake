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
if(HANDSET_BENCH AND NOT HANDSET_FUZZ)
  find_package(benchmark REQUIRED)
endif()

# handset_program(<target> DEST sbin|bin [NAME <name>])
# Stages a program of the handset at the path the handset uses
# (build/stage/<dest>/<name>); the device sandbox overlays the stage onto
# /usr/sbin and /usr/bin, so it runs as "/sbin/<name>" or "/bin/<name>".
function(handset_program target)
  cmake_parse_arguments(P "" "DEST;NAME" "" ${ARGN})
  if(NOT P_NAME)
    set(P_NAME ${target})
  endif()
  if(NOT P_DEST MATCHES "^(sbin|bin)$")
    message(FATAL_ERROR "handset_program(${target}): DEST must be sbin or bin")
  endif()
  set_property(GLOBAL APPEND PROPERTY HANDSET_STAGED_TARGETS ${target})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/stage/${P_DEST}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${target}>
            ${CMAKE_BINARY_DIR}/stage/${P_DEST}/${P_NAME})
endfunction()

# handset_gtest(<name> SOURCES ... [LIBS ...] [NAMESPACED] [SERIAL])
# A GoogleTest binary whose cases CTest lists by name, labelled "unit".
# NAMESPACED: the binary creates System V objects or sends signals, so every
# case runs through the namespace wrapper.
# SERIAL: its cases run real-time protocol timers end to end, so each runs
# alone rather than beside a full parallel load.
function(handset_gtest name)
  cmake_parse_arguments(T "NAMESPACED;SERIAL" "" "SOURCES;LIBS" ${ARGN})
  if(HANDSET_FUZZ)
    # Never built in a fuzz build, but defined, so that a folder's own
    # target_* calls on its test still configure.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock
                        Threads::Threads)
  set(props LABELS unit TIMEOUT 120)
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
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

# Adds every child folder of the current source folder that has a CMakeLists.txt.
macro(handset_add_subdirectories)
  file(GLOB _handset_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _handset_children)
  foreach(_child ${_handset_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()

# handset_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program.
function(handset_bench name)
  if(HANDSET_FUZZ OR NOT HANDSET_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main
                        Threads::Threads)
endfunction()
