handset_gtest(mosk_gpio_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpio_test.cpp
              LIBS mosk NAMESPACED)
target_include_directories(mosk_gpio_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
