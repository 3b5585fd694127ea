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

# The libraries' sources compile in groups, one compiler run per group: most of a
# run is spent on the same standard and project headers, so a dozen sources in one
# run take little more than one alone. Each target lists its groups in
# unity-groups.txt beside its CMakeLists ("[name]" then sources relative to that
# folder; "[alone]" lists those that compile alone). scripts/unity-groups writes the
# lists from a build made with -DRAVN_UNITY=OFF, keeping apart sources whose
# file-local names clash or whose group would not compile the same as the parts.
option(RAVN_UNITY "Compile the libraries' sources in the groups of unity-groups.txt" ON)
# A source that its list does not name (in a group or under [alone]) is reported at
# configure time; with RAVN_UNITY_CHECK (the CI's Linux run) it fails the configure.
option(RAVN_UNITY_CHECK "Fail the configure when a library source is missing from unity-groups.txt" OFF)
function(ravn_unity_groups target)
  get_target_property(dir ${target} SOURCE_DIR)
  set(list_file ${dir}/unity-groups.txt)
  if(NOT RAVN_UNITY OR NOT EXISTS ${list_file})
    return()
  endif()
  set_property(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  get_target_property(sources ${target} SOURCES)
  set(absolute "")
  foreach(src IN LISTS sources)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${dir})
    list(APPEND absolute ${abs})
  endforeach()
  file(STRINGS ${list_file} lines)
  set(listed "")
  set(group "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(line MATCHES "^\\[(.+)\\]$")
      set(group ${CMAKE_MATCH_1})
      continue()
    endif()
    if(group STREQUAL "")
      message(FATAL_ERROR "${list_file}: ${line} stands before any [group]")
    endif()
    get_filename_component(abs ${line} ABSOLUTE BASE_DIR ${dir})
    if(NOT abs IN_LIST absolute)
      message(FATAL_ERROR "${list_file}: ${line} is not a source of ${target}")
    endif()
    list(APPEND listed ${abs})
    # [alone] names the sources the script found unfit for any group.
    if(NOT group STREQUAL "alone")
      set_property(SOURCE ${abs} TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP ${group})
    endif()
  endforeach()
  # A source the list does not name was added after the list was written: it
  # compiles alone until scripts/unity-groups runs again (or it is added by hand).
  set(unlisted "")
  foreach(abs IN LISTS absolute)
    if(abs MATCHES "\\.(c|cc|cpp)$" AND NOT abs IN_LIST listed)
      file(RELATIVE_PATH rel ${dir} ${abs})
      list(APPEND unlisted ${rel})
    endif()
  endforeach()
  if(unlisted)
    if(RAVN_UNITY_CHECK)
      set(mode FATAL_ERROR)
    else()
      set(mode WARNING)
    endif()
    list(JOIN unlisted " " unlisted)
    message(${mode} "${list_file} names no group for ${unlisted}: add each to a fitting group, "
                    "or to [alone], or run scripts/unity-groups")
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
