handset_gtest(mosk_files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_test.cpp LIBS mosk)
