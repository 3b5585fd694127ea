# RAVN_SANITIZE: OFF; ON (AddressSanitizer and UBSan); or thread (ThreadSanitizer,
# which cannot be combined with AddressSanitizer). Included by RavnBuild.cmake.
set(RAVN_SANITIZE OFF CACHE STRING "Sanitizers of the build: OFF, ON (address and undefined) or thread")
set_property(CACHE RAVN_SANITIZE PROPERTY STRINGS OFF ON thread)

string(TOLOWER "${RAVN_SANITIZE}" _ravn_sanitize)
if(_ravn_sanitize STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(RAVN_SANITIZE_THREAD TRUE)
elseif(_ravn_sanitize MATCHES "^(on|yes|true|y|1)$")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # ASan's descriptions of globals make a position-independent program carry
  # hundreds of thousands of relocations: resolving them took 40 % of each test
  # process's start, and every test case is a process of its own. This build is
  # never installed, so its programs need no address randomisation.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  set(RAVN_SANITIZE_UNDEFINED TRUE)
elseif(NOT _ravn_sanitize MATCHES "^(off|no|false|n|0|)$")
  message(FATAL_ERROR "RAVN_SANITIZE is OFF, ON or thread, not '${RAVN_SANITIZE}'")
endif()
unset(_ravn_sanitize)
