handset_gtest(mosk_cfg_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cfg_test.cpp LIBS mosk NAMESPACED)
