# The files of shared state and their settable paths. NAMESPACED: the audio
# path's event lookup touches System V queues.
handset_gtest(mosk_paths_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/paths_test.cpp LIBS mosk NAMESPACED)
