# Compiler settings shared by the top-level project and the card library's own project
# (cmake/card): language levels, position-independent code, warnings, sanitizers.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

add_compile_options(-Wall -Wextra)

# Hundreds of sanitized test programs are linked per build; lld links them in a
# third of the time GNU ld takes. The GNU linker stays where lld is missing.
option(RAVN_USE_LLD "Link with lld when the compiler can" ON)
if(RAVN_USE_LLD AND NOT WIN32)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" RAVN_LINKER_LLD)
  if(RAVN_LINKER_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/RavnSanitize.cmake)
