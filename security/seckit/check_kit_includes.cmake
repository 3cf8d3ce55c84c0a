# cmake -DROOT=<security folder> -P check_kit_includes.cmake
# Fails when a source of the security code outside the kit adapter includes
# the kit's own headers.
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/*.cpp ${ROOT}/*.h ${ROOT}/*.cc ${ROOT}/*.hpp)
set(faults "")
foreach(src ${sources})
  if(src MATCHES "^seckit/")
    continue()
  endif()
  file(STRINGS ${ROOT}/${src} hits REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]openssl/")
  if(hits)
    list(APPEND faults "security/${src}")
  endif()
endforeach()
if(faults)
  string(REPLACE ";" "\n  " faults "${faults}")
  message(FATAL_ERROR "include the kit through sec_kit.h, not directly:\n  ${faults}")
endif()
