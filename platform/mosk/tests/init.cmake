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

handset_gtest(mosk_init_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/init_test.cpp
              LIBS mosk NAMESPACED)
target_include_directories(mosk_init_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
handset_signal_log(mosk_init_test)
