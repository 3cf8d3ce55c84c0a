handset_gtest(mosk_relaydvar_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/relaydvar_test.cpp
              LIBS mosk NAMESPACED)
