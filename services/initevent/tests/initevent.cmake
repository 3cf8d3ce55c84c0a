handset_gtest(initevent_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/initevent_test.cpp
              LIBS mosk NAMESPACED HOST_ONLY "starts initevent, a program of the build")
target_include_directories(initevent_test PRIVATE ${CMAKE_SOURCE_DIR}/platform/mosk/tests)
target_compile_definitions(initevent_test PRIVATE INITEVENT_PATH="$<TARGET_FILE:initevent>")
add_dependencies(initevent_test initevent)
handset_signal_log(initevent_test)
