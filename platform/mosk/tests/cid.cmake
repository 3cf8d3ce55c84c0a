handset_gtest(mosk_cid_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cid_test.cpp LIBS mosk NAMESPACED)
