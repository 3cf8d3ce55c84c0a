# The personal directory's store and the watchdog stop: files in a private /var/tmp.
handset_gtest(mosk_pdir_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pdir_test.cpp LIBS mosk NAMESPACED)
target_include_directories(mosk_pdir_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
