handset_gtest(mosk_audio_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_test.cpp LIBS mosk NAMESPACED THREADED)
