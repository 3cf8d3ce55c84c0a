# GUI queues, call-state bridge, LEDs and the audio client: System V queues
# and files in a private /var/tmp.
handset_gtest(mosk_gui_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_test.cpp
              LIBS mosk NAMESPACED)
target_include_directories(mosk_gui_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
