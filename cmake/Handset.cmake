# Build conventions shared by every folder.

find_package(Threads REQUIRED)

# The target build (cmake/toolchain-armel.cmake, scripts/target): the same
# tree for the handset's 32-bit ARM, with HANDSET_TARGET defined (devio is
# then the plain system calls; platform/include/hs_abi.h holds the rest of
# what differs). What exists only on the build host is left out, and the
# build lists it (build-target/left-out.txt):
# - sim/ and tests/ (the stand-ins, system tests and their tools); a library
#   of sim/ is built only when a target unit test links it (the board's
#   hardware models under the driver tests);
# - test tools (handset_test_program), benchmarks and fuzz targets;
# - unit tests marked NAMESPACED or HOST_ONLY (handset_gtest).
# Everything else joins by itself: every handset_program, library, kernel
# module (kernel/<name>/ with an OBJECT library <name>) and unit test.
if(HANDSET_TARGET)
  if(NOT CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "HANDSET_TARGET: configure with -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armel.cmake")
  endif()
  if(HANDSET_SANITIZE OR HANDSET_TSAN OR HANDSET_FUZZ)
    message(FATAL_ERROR "HANDSET_TARGET builds without sanitizers and fuzzers")
  endif()
  add_compile_definitions(HANDSET_TARGET)
  # ARMv5 has no 64-bit atomic instructions: libatomic serves std::atomic<int64_t>.
  link_libraries(atomic)
  set(HANDSET_BENCH OFF CACHE BOOL "Build the Google Benchmark programs" FORCE)
endif()

# include/handset_abi.h, the one header of what differs between the two builds.
include_directories(${CMAKE_SOURCE_DIR}/include)

# handset_host_only(<what> <why>): records something the target build leaves out.
function(handset_host_only what why)
  set_property(GLOBAL APPEND PROPERTY HANDSET_LEFT_OUT "${what}: ${why}")
endfunction()

# handset_host_only_below(): the rest of this folder's CMakeLists.txt is
# read by host builds alone (a stand-in of sim/ that needs a package the
# target has no armel build of), so a target build stops reading here.
macro(handset_host_only_below)
  if(HANDSET_TARGET)
    file(RELATIVE_PATH _handset_rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    handset_host_only("${_handset_rel}/ beyond its target libraries" "host-only stand-ins")
    return()
  endif()
endmacro()

# True when the current folder lies under sim/ or tests/ (host only).
function(handset_in_host_folder out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^(sim|tests)(/|$)")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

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

if(HANDSET_TSAN)
  if(HANDSET_SANITIZE)
    message(FATAL_ERROR "HANDSET_TSAN and HANDSET_SANITIZE do not go together")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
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

# Two stages, so that the handset's own /bin and /sbin hold only its own:
# - handset_program(<target> DEST sbin|bin [NAME <name>]): a program the
#   handset ships, or a stand-in for one the target's platform provides
#   (build/stage/<dest>/<name>); the device sandbox overlays the stage onto
#   /usr/sbin and /usr/bin, so it runs as "/sbin/<name>" or "/bin/<name>".
# - handset_test_program(<target> [NAME <name>]): a tool only the tests and
#   the demo use (probes, test daemons, controls of the stand-ins), staged in
#   build/test-stage/<name>; the sandbox binds that folder read-only onto
#   /usr/local/bin, so it runs as "/usr/local/bin/<name>".
# handset_stages_finish() (called once, after every folder) drops what is no
# longer declared from both stages and adds the test that the handset stage
# holds no test-only program (a test tool, a probe, or one built from tests/).
function(handset_program target)
  cmake_parse_arguments(P "" "DEST;NAME" "" ${ARGN})
  if(NOT P_NAME)
    set(P_NAME ${target})
  endif()
  if(NOT P_DEST MATCHES "^(sbin|bin)$")
    message(FATAL_ERROR "handset_program(${target}): DEST must be sbin or bin")
  endif()
  # A program built from a tests/ folder is a test tool, whatever its name.
  get_target_property(srcs ${target} SOURCES)
  get_target_property(sdir ${target} SOURCE_DIR)
  set(from_tests "")
  foreach(src ${srcs})
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${sdir} NORMALIZE OUTPUT_VARIABLE abs)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    if(rel MATCHES "(^|/)tests/")
      set(from_tests ${P_DEST}/${P_NAME})
    endif()
  endforeach()
  if(HANDSET_TARGET)
    handset_in_host_folder(host)
    if(host)
      handset_host_only("${P_DEST}/${P_NAME}" "a stand-in of the build host")
      return()
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY HANDSET_STAGED_TARGETS ${target})
  set_property(GLOBAL APPEND PROPERTY HANDSET_STAGE_FILES ${P_DEST}/${P_NAME})
  set_property(GLOBAL APPEND PROPERTY HANDSET_STAGE_FROM_TESTS ${from_tests})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/stage/${P_DEST}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${target}>
            ${CMAKE_BINARY_DIR}/stage/${P_DEST}/${P_NAME})
endfunction()

function(handset_test_program target)
  cmake_parse_arguments(P "" "NAME" "" ${ARGN})
  if(NOT P_NAME)
    set(P_NAME ${target})
  endif()
  if(HANDSET_TARGET)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    handset_host_only("test tool ${P_NAME}" "runs only in the host's device sandbox")
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY HANDSET_STAGED_TARGETS ${target})
  set_property(GLOBAL APPEND PROPERTY HANDSET_TEST_STAGE_FILES ${P_NAME})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/test-stage
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${target}>
            ${CMAKE_BINARY_DIR}/test-stage/${P_NAME})
endfunction()

function(handset_stages_finish)
  get_property(handset GLOBAL PROPERTY HANDSET_STAGE_FILES)
  get_property(from_tests GLOBAL PROPERTY HANDSET_STAGE_FROM_TESTS)
  get_property(tools GLOBAL PROPERTY HANDSET_TEST_STAGE_FILES)
  # A build folder from before a program moved keeps its old copy.
  file(GLOB old RELATIVE ${CMAKE_BINARY_DIR}/stage
       ${CMAKE_BINARY_DIR}/stage/bin/* ${CMAKE_BINARY_DIR}/stage/sbin/*)
  foreach(f ${old})
    if(NOT f IN_LIST handset)
      file(REMOVE ${CMAKE_BINARY_DIR}/stage/${f})
    endif()
  endforeach()
  # The sandbox binds the test stage whenever it exists, tools or none.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-stage)
  file(GLOB old RELATIVE ${CMAKE_BINARY_DIR}/test-stage ${CMAKE_BINARY_DIR}/test-stage/*)
  foreach(f ${old})
    if(NOT f IN_LIST tools)
      file(REMOVE ${CMAKE_BINARY_DIR}/test-stage/${f})
    endif()
  endforeach()
  if(HANDSET_FUZZ OR HANDSET_TARGET)
    return()
  endif()
  string(REPLACE ";" "," handset "${handset}")
  string(REPLACE ";" "," from_tests "${from_tests}")
  string(REPLACE ";" "," tools "${tools}")
  add_test(NAME layout.handset_stage_holds_no_test_program
           COMMAND ${CMAKE_COMMAND} -DSTAGE=${CMAKE_BINARY_DIR}/stage
                   -DTEST_STAGE=${CMAKE_BINARY_DIR}/test-stage -DHANDSET=${handset}
                   -DFROM_TESTS=${from_tests} -DTOOLS=${tools}
                   -P ${CMAKE_SOURCE_DIR}/cmake/check_stage.cmake)
  set_tests_properties(layout.handset_stage_holds_no_test_program PROPERTIES LABELS layout)
endfunction()

# handset_gtest(<name> SOURCES ... [LIBS ...] [NAMESPACED] [SERIAL] [THREADED]
#               [HOST_ONLY <why>] [HOST_ONLY_CASES <gtest filter> <why>])
# A GoogleTest binary whose cases CTest lists by name, labelled "unit". The
# target build runs it under qemu-user as well (in the host's nswrap when
# NAMESPACED); a binary of sim/ or tests/ stays on the host.
# NAMESPACED: the binary creates System V objects or sends signals, so every
# case runs through the namespace wrapper.
# HOST_ONLY: the whole binary needs what only the host has: a program of the
# build that it starts (the emulator runs the test, not what it starts), the
# board process, a second process's memory. HOST_ONLY_CASES: only the cases
# the filter names ("Suite.Case:Suite2.*") do, e.g. a fork beside running
# threads, which qemu-user cannot do. Each reason is listed in the target
# build's left-out list. A target test that names boardcore in LIBS reaches
# the board's device server in its own process through devio as on the host.
# SERIAL: its cases run real-time protocol timers end to end, so each runs
# alone rather than beside a full parallel load.
# THREADED: its cases run threads against each other; labelled "unit-threads"
# and built by handset_threaded_tests, which CI runs under ThreadSanitizer.
function(handset_gtest name)
  cmake_parse_arguments(T "NAMESPACED;SERIAL;THREADED" "HOST_ONLY" "SOURCES;LIBS;HOST_ONLY_CASES"
                        ${ARGN})
  set(filter "")
  if(T_HOST_ONLY_CASES)
    list(LENGTH T_HOST_ONLY_CASES n)
    if(NOT n EQUAL 2)
      message(FATAL_ERROR "${name}: HOST_ONLY_CASES takes a gtest filter and a reason")
    endif()
    list(GET T_HOST_ONLY_CASES 0 cases)
    list(GET T_HOST_ONLY_CASES 1 why)
    if(HANDSET_TARGET)
      set(filter TEST_FILTER "-${cases}")
      handset_host_only("unit test cases ${name} ${cases}" "${why}")
    endif()
  endif()
  if(HANDSET_TARGET)
    handset_in_host_folder(host)
    if(host)
      set(T_HOST_ONLY "a test of a host stand-in")
    endif()
  endif()
  if(HANDSET_FUZZ OR (HANDSET_TARGET AND T_HOST_ONLY))
    if(HANDSET_TARGET)
      handset_host_only("unit test ${name}" "${T_HOST_ONLY}")
    endif()
    # Never built here, but defined, so that a folder's own target_* calls on
    # its test still configure.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock
                        Threads::Threads)
  if(HANDSET_TARGET AND boardcore IN_LIST T_LIBS)
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:devio_board>)
  endif()
  # One label (a list does not pass the discovery script): "-L unit" and "-L threads" both
  # match "unit-threads".
  set(label unit)
  if(T_THREADED)
    set(label unit-threads)
    set_property(GLOBAL APPEND PROPERTY HANDSET_THREADED_TESTS ${name})
  endif()
  set(props LABELS ${label} TIMEOUT 120)
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(HANDSET_TSAN)
    list(APPEND props ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:die_after_fork=0")
  endif()
  if(T_NAMESPACED)
    if(NOT HANDSET_NSWRAP)
      message(FATAL_ERROR "${name}: NAMESPACED needs sim/nswrap")
    endif()
    # Started by hand outside the wrapper it would mount over the machine's folders.
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/sim/nswrap/nswrap_guard.cpp)
    if(HANDSET_TARGET)
      set_target_properties(${name} PROPERTIES
        CROSSCOMPILING_EMULATOR "${HANDSET_NSWRAP};${CMAKE_CROSSCOMPILING_EMULATOR}")
      add_dependencies(${name} nswrap_host)
    else()
      set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${HANDSET_NSWRAP}")
      add_dependencies(${name} nswrap)
    endif()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 ${filter} PROPERTIES ${props})
endfunction()

# handset_signal_log(<gtest target>): the cases of a NAMESPACED test binary
# run with NSWRAP_SIGNAL_LOG set, so that what reaches their process 1 is
# recorded in the private /tmp (the name below) for the test to read.
function(handset_signal_log target)
  set(f "${CMAKE_CURRENT_BINARY_DIR}/${target}_signal_log.cmake")
  file(WRITE "${f}"
    "if(DEFINED ${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES\n"
    "    ENVIRONMENT \"NSWRAP_SIGNAL_LOG=/tmp/nswrap-signals.log\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${f}")
endfunction()

# handset_fuzz(<name> SOURCES ... [LIBS ...]): a libFuzzer target (fuzz builds),
# whose seed corpus fuzz/seeds/<name> scripts/fuzz starts from. In every other
# build the same target is the same code with a plain main that feeds each seed
# once, run as the unit test fuzz_seeds.<name>: a known input that regresses
# fails the normal test run, not only the fuzz step. One target name in both,
# so a folder's own target_* calls apply to both.
function(handset_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(HANDSET_TARGET)
    handset_host_only("fuzz target ${name}" "its seeds replay in the host's unit tests")
    add_executable(${name} EXCLUDE_FROM_ALL ${F_SOURCES})
    return()
  endif()
  if(HANDSET_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY HANDSET_FUZZ_TARGETS ${name})
    return()
  endif()
  add_executable(${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  # A private /tmp: what a target writes there goes with the run.
  add_dependencies(${name} nswrap)
  add_test(NAME fuzz_seeds.${name}
           COMMAND ${HANDSET_NSWRAP} $<TARGET_FILE:${name}> ${CMAKE_SOURCE_DIR}/fuzz/seeds/${name})
  set_tests_properties(fuzz_seeds.${name} PROPERTIES LABELS unit TIMEOUT 120)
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

# handset_kernel_modules(): called by kernel/ after its folders. Each child
# folder <name> with an OBJECT library <name> is a kernel module; the target
# build links its objects into one relocatable object, stage/modules/<name>.o,
# whose kernel calls the target's kernel resolves when it loads the module.
function(handset_kernel_modules)
  if(NOT HANDSET_TARGET)
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(m ${children})
    if(NOT TARGET ${m})
      continue()
    endif()
    get_target_property(type ${m} TYPE)
    if(NOT type STREQUAL "OBJECT_LIBRARY")
      continue()
    endif()
    set(out ${CMAKE_BINARY_DIR}/stage/modules/${m}.o)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/stage/modules
      COMMAND ${CMAKE_LINKER} -r -o ${out} $<TARGET_OBJECTS:${m}>
      DEPENDS ${m} $<TARGET_OBJECTS:${m}>
      COMMAND_EXPAND_LISTS VERBATIM
      COMMENT "Linking kernel module ${m}.o")
    add_custom_target(module_${m} ALL DEPENDS ${out})
    set_property(GLOBAL APPEND PROPERTY HANDSET_STAGE_FILES modules/${m}.o)
  endforeach()
endfunction()

# handset_check_layouts(): the target build compiles every public header
# (<folder>/include/*.h, where the records that cross a process, a file or a
# device live) alone, so that each record's static_asserts hold on the
# target's types even where no program of the target build includes it yet.
function(handset_check_layouts)
  file(GLOB headers RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/*/include/*.h)
  list(SORT headers)
  set(dirs "")
  set(srcs "")
  foreach(h ${headers})
    get_filename_component(d ${h} DIRECTORY)
    list(APPEND dirs ${CMAKE_SOURCE_DIR}/${d})
    string(MAKE_C_IDENTIFIER ${h} id)
    set(src ${CMAKE_BINARY_DIR}/layouts/${id}.cpp)
    set(text "#include \"${CMAKE_SOURCE_DIR}/${h}\"\n")
    if(EXISTS ${src})
      file(READ ${src} old)
    else()
      set(old "")
    endif()
    if(NOT old STREQUAL text)
      file(WRITE ${src} "${text}")
    endif()
    list(APPEND srcs ${src})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  add_library(handset_layouts OBJECT ${srcs})
  target_include_directories(handset_layouts PRIVATE ${dirs} ${CMAKE_SOURCE_DIR}/kernel/kapi/include)
  list(LENGTH headers n)
  message(STATUS "target build: checks the layouts of ${n} public headers")
endfunction()

# The end of a target build's configuration: what it stages (every file that
# scripts/target checks is 32-bit ARM) and what it leaves out, both listed in
# the build folder and the second shown.
function(handset_target_finish)
  get_property(staged GLOBAL PROPERTY HANDSET_STAGE_FILES)
  get_property(left GLOBAL PROPERTY HANDSET_LEFT_OUT)
  list(REMOVE_DUPLICATES staged)
  list(SORT staged)
  list(SORT left)
  string(REPLACE ";" "\n" staged_text "${staged}")
  string(REPLACE ";" "\n" left_text "${left}")
  file(WRITE ${CMAKE_BINARY_DIR}/staged.txt "${staged_text}\n")
  file(WRITE ${CMAKE_BINARY_DIR}/left-out.txt "${left_text}\n")
  list(LENGTH staged n)
  list(LENGTH left k)
  message(STATUS "target build: stages ${n} programs and modules (staged.txt)")
  message(STATUS "target build: leaves out ${k} host-only parts (left-out.txt):")
  foreach(l ${left})
    message(STATUS "  ${l}")
  endforeach()
endfunction()
