# The phone book's calls over the same store: records, search, speed dials, files.
handset_gtest(mosk_pdir_book_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pdir_book_test.cpp LIBS mosk
              NAMESPACED)
target_include_directories(mosk_pdir_book_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
