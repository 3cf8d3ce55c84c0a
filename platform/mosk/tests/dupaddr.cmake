handset_gtest(mosk_dupaddr_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dupaddr_test.cpp LIBS mosk
              HOST_ONLY "starts the host's ip tool in a network namespace of its own")
