handset_gtest(mosk_files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_test.cpp LIBS mosk
              HOST_ONLY_CASES "HandsetFile.OnlyTheHandsetsFoldersAndLayersCount"
              "the sandbox's rule: on the handset every file is its own")
