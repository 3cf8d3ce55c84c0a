handset_gtest(mosk_event_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_test.cpp
              LIBS mosk NAMESPACED THREADED)
target_include_directories(mosk_event_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
