handset_gtest(mosk_init_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/init_test.cpp
              LIBS mosk NAMESPACED)
target_include_directories(mosk_init_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
handset_signal_log(mosk_init_test)
