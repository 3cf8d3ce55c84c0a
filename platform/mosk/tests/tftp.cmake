handset_gtest(mosk_tftp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tftp_test.cpp LIBS mosk THREADED)
