# Tasks, sockets, timers and the clock. NAMESPACED: the cases send signals to
# their own threads and keep the handset clock file in a private /tmp.
handset_gtest(mosk_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/timer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/socket_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/clock_test.cpp ${CMAKE_CURRENT_LIST_DIR}/task_test.cpp
  LIBS mosk NAMESPACED THREADED
  HOST_ONLY_CASES "LibraryTimers.AForkedChildGetsATimerThreadOfItsOwn"
                  "forks beside running threads, which qemu-user cannot")
target_include_directories(mosk_core_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
