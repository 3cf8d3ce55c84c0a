# The power calls against the board's devio server with the power chip's
# driver loaded in the same process.
handset_gtest(mosk_power_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/power_test.cpp
              LIBS mosk tps65010 gpio3 keypad boardcore kapi)
