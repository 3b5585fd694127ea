# Shared part of the mingw-w64 toolchain files; RAVN_MINGW_TRIPLE names the target.
set(CMAKE_SYSTEM_NAME Windows)

# The POSIX thread model: with GCC 12, std::thread and std::jthread need it.
find_program(CMAKE_C_COMPILER ${RAVN_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${RAVN_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${RAVN_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${RAVN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under wine when it is there; the caller sets WINEPREFIX.
find_program(RAVN_WINE NAMES wine)
if(RAVN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RAVN_WINE})
endif()
