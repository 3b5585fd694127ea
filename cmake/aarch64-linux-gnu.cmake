# Cross build for the card (aarch64 Linux) with Debian's g++-aarch64-linux-gnu; test
# programs run under qemu-user, for gtest's discovery at build time as for ctest.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(RAVN_AARCH64_SYSROOT /usr/aarch64-linux-gnu)
# RAVN_AARCH64_PREFIX: prefixes of aarch64 libraries built outside the sysroot (Expat,
# by scripts/test-aarch64); find_library looks only below these roots.
set(CMAKE_FIND_ROOT_PATH ${RAVN_AARCH64_SYSROOT} ${RAVN_AARCH64_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(RAVN_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${RAVN_QEMU_AARCH64} -L ${RAVN_AARCH64_SYSROOT})
