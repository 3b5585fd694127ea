# The host library's export lists (hostlib/exports/*.txt): one name a line, then
# "data" for a variable; # starts a comment. ravn_export_names(<out var> <list
# files...>) reads them into <out var> and <out var>_DATA (the variables); every
# list file becomes a configure dependency.
function(ravn_export_names out)
  set(names)
  set(data)
  foreach(list_file ${ARGN})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
    file(STRINGS ${list_file} lines REGEX "^[^#]")
    foreach(line ${lines})
      string(REGEX MATCH "^[A-Za-z_][A-Za-z0-9_]*" name "${line}")
      if(NOT name)
        continue()
      endif()
      list(APPEND names ${name})
      if(line MATCHES "[ \t]data[ \t]*$")
        list(APPEND data ${name})
      endif()
    endforeach()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
  set(${out}_DATA ${data} PARENT_SCOPE)
endfunction()
