# The engine's unit tests on the in-memory port.
add_library(httpkit_testsite OBJECT ${CMAKE_CURRENT_LIST_DIR}/site.cpp)
target_link_libraries(httpkit_testsite PUBLIC httpkit)
handset_gtest(httpkit_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_test.cpp
              LIBS httpkit_fakeport httpkit_testsite httpkit
              HOST_ONLY_CASES "HttpkitEngine.ATwentyMebibyteUploadStreamsInBoundedMemory"
                              "caps a child's address space, which qemu-user's own mappings exceed")
target_include_directories(httpkit_engine_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
handset_gtest(httpkit_delay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/delay_test.cpp
              LIBS httpkit_fakeport httpkit_testsite httpkit THREADED)
handset_gtest(httpkit_peer_test
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/loop_port.cpp
              LIBS httpkit_testsite httpkit
              HOST_ONLY "starts curl and python3 against the engine on loopback")
