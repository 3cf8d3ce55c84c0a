handset_gtest(mosk_fifo_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fifo_test.cpp LIBS mosk NAMESPACED)
