# The target build: the handset's 32-bit little-endian ARM (ARMv5, soft
# float), with Debian's cross compiler (its own armel C and C++ libraries in
# /usr/arm-linux-gnueabi) and the armel libraries that scripts/setup --target
# unpacks into a sysroot of their own. Unit tests run under qemu-user.
#   cmake -S . -B build-target -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armel.cmake
# (scripts/target does that, then builds and runs the emulated tests).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)

if(NOT HANDSET_ARMEL_SYSROOT)
  if(DEFINED ENV{HANDSET_ARMEL_SYSROOT})
    set(HANDSET_ARMEL_SYSROOT $ENV{HANDSET_ARMEL_SYSROOT})
  else()
    set(HANDSET_ARMEL_SYSROOT /opt/handset-armel)
  endif()
endif()
set(HANDSET_ARMEL_SYSROOT ${HANDSET_ARMEL_SYSROOT} CACHE PATH "the armel libraries (scripts/setup --target)")
set(_cross /usr/arm-linux-gnueabi)
set(_libs ${HANDSET_ARMEL_SYSROOT}/usr/lib/arm-linux-gnueabi ${HANDSET_ARMEL_SYSROOT}/lib/arm-linux-gnueabi)

# Libraries, headers and packages only from the target's side; programs the
# build runs (python3, tshark) from the host.
set(CMAKE_FIND_ROOT_PATH ${_cross} ${HANDSET_ARMEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${HANDSET_ARMEL_SYSROOT}/usr/lib/arm-linux-gnueabi/pkgconfig:${HANDSET_ARMEL_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${HANDSET_ARMEL_SYSROOT})

# The multiarch header folder (OpenSSL's configuration.h) is not on the
# cross compiler's own path; libraries that the linked ones need are found
# in the sysroot at link time.
set(CMAKE_C_FLAGS_INIT "-isystem ${HANDSET_ARMEL_SYSROOT}/usr/include/arm-linux-gnueabi")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${HANDSET_ARMEL_SYSROOT}/usr/include/arm-linux-gnueabi")
string(REPLACE ";" ":" _rpath_link "${_libs}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_rpath_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_rpath_link}")

# Each test program (and each generator the build runs) runs under qemu-user,
# with the cross compiler's C library and the sysroot's libraries.
string(REPLACE ";" ":" _ld_path "${_libs}")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${_cross} -E LD_LIBRARY_PATH=${_ld_path})

set(HANDSET_TARGET ON CACHE BOOL "build for the handset's ARM target" FORCE)
