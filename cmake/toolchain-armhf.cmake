# Cross build for the camera's 32-bit ARM userland with Debian's cross g++ and the :armhf
# multiarch -dev packages; test programs run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)

# Test programs run under qemu-arm against the target's multiarch C and C++ runtimes
# (libc6:armhf, libstdc++6:armhf). The cross toolchain's own copy under
# /usr/arm-linux-gnueabihf is for linking only: forked children crash under qemu-user with it.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
