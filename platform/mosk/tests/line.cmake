handset_gtest(mosk_line_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/line_test.cpp LIBS mosk NAMESPACED)
