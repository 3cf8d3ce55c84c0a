# A program that carries no phrase catalogue: every lookup is empty.
handset_gtest(mosk_phrase_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/phrase_test.cpp
  LIBS mosk)
