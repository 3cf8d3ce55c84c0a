handset_gtest(mosk_audio_calls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_calls_test.cpp LIBS mosk NAMESPACED THREADED)
target_include_directories(mosk_audio_calls_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
