# ravn_add_gtests(DIR <dir> LIBS <libs...> [LABELS <labels>] [THREADED <regex>] [ALONE <regex>])
# Every <dir>/*_test.cpp is a test source; up to a dozen sources of one folder and
# one label share one test program (linking and listing hundreds of one-source
# programs cost a large part of the build), while each test case still runs as its own process
# under CTest, so process-wide state (segments, board list) never leaks between
# cases. Labels: *_itest.cpp "integration", *_stest.cpp "slow" (real time-outs of
# seconds, or a master run in real time; few, one at a time beside the others),
# every other *_test.cpp "unit". An explicit LABELS overrides all three.
# Sources whose name matches THREADED test code that other threads share: they
# form programs of their own whose cases also carry the label "threaded", so the
# ThreadSanitizer run takes them. Sources whose name matches ALONE keep a program
# of their own (link options that change every caller, such as --wrap, or a
# program a script runs by name).
# After the call, RAVN_TEST_<name> names the program that holds <name>.cpp (unset
# when it is not built), for the options one source needs.
#
# RAVN_TEST_LABELS, when set, is a regular expression over the labels: only programs
# with a matching label are built, so a run that takes some labels builds no program
# it would not run (ravn_tests_wanted answers the same for programs added by hand).
set(RAVN_TEST_LABELS "" CACHE STRING "Build only the test programs with a label matching this expression (empty: all)")
# RAVN_TEST_SOURCES, when set, is a regular expression over a test source's path below
# the project's root without its extension (e.g. "sim/card/.*"): only programs with a
# matching source are built, and of the tests added by hand only those of a folder
# whose path with a trailing "/" matches. A run of a few folders then builds them alone
# (the target ravn_test_programs builds every test program and what the tests start).
set(RAVN_TEST_SOURCES "" CACHE STRING "Build only the test sources whose path below the root matches this expression (empty: all)")
# RAVN_TEST_SOURCES_ALL_LABELS, when set, is an expression of the same kind whose test
# sources are built whatever their label (RAVN_TEST_LABELS and RAVN_TEST_SOURCES then
# choose among the others): one build then takes some folders' tests of a few labels
# and other folders' tests all.
set(RAVN_TEST_SOURCES_ALL_LABELS "" CACHE STRING "Also build every test source whose path below the root matches this expression, whatever its label")
# RAVN_TEST_OPTIMIZE, when set (e.g. -O1), compiles the test programs' own sources at
# that level; the libraries they test keep the build type's. A Release run then
# tests -O3 libraries without paying -O3 for hundreds of GoogleTest sources.
set(RAVN_TEST_OPTIMIZE "" CACHE STRING "Optimisation option of the test programs' own sources (empty: the build type's)")
# RAVN_TEST_UBSAN: UBSan on the test programs' own sources too. The code under test
# always carries it; on GoogleTest sources it costs about a third of their compile
# time, the largest part of a sanitized build, and checks only the tests' own code.
option(RAVN_TEST_UBSAN "UBSan also on the test programs' own sources (sanitized builds)" OFF)
# RAVN_TEST_UNITY: the sources of one test program compile as one translation
# unit (sources with options of their own stay apart). Parsing the shared
# headers and instantiating GoogleTest's templates once per program instead of
# once per source halves the test programs' compile time or better. Every test
# source therefore keeps its file-scope code in
# "namespace { namespace <source name> {", so two sources' helpers never meet.
option(RAVN_TEST_UNITY "Compile each test program's sources as one translation unit" ON)
# RAVN_TEST_PER_PROGRAM: each test program is one CTest test that runs all its
# cases in one process, instead of one process per case. Under an emulator a
# process start costs about half a second of CPU, more than most cases: the
# aarch64 run takes this, while the native runs keep one process per case, so
# a case that leaks process-wide state into the next still fails there.
option(RAVN_TEST_PER_PROGRAM "Run each test program's cases in one process (one CTest test per program)" OFF)
set(RAVN_TEST_OPTIONS ${RAVN_TEST_OPTIMIZE})
if(RAVN_SANITIZE_UNDEFINED AND NOT RAVN_TEST_UBSAN)
  list(APPEND RAVN_TEST_OPTIONS -fno-sanitize=undefined)
endif()
# ASan's checks in the test programs' own sources as calls rather than inline code:
# the same checks, 6-7 % less compile time for those sources, which run little.
if(RAVN_SANITIZE_UNDEFINED)
  list(APPEND RAVN_TEST_OPTIONS --param=asan-instrumentation-with-call-threshold=0)
endif()

get_filename_component(_ravn_tests_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# Whether a program with these labels is built (RAVN_TESTS and RAVN_TEST_LABELS).
function(_ravn_labels_wanted out)
  set(wanted FALSE)
  if(RAVN_TESTS)
    if(RAVN_TEST_LABELS STREQUAL "")
      set(wanted TRUE)
    else()
      foreach(label ${ARGN})
        if(label MATCHES "^(${RAVN_TEST_LABELS})$")
          set(wanted TRUE)
        endif()
      endforeach()
    endif()
  endif()
  set(${out} ${wanted} PARENT_SCOPE)
endfunction()

# Whether the test source (or folder, with a trailing "/") at <path> below the root,
# with these labels, is built.
function(_ravn_source_wanted out path)
  set(wanted FALSE)
  if(RAVN_TESTS)
    if(NOT RAVN_TEST_SOURCES_ALL_LABELS STREQUAL "" AND path MATCHES "^(${RAVN_TEST_SOURCES_ALL_LABELS})$")
      set(wanted TRUE)
    elseif(RAVN_TEST_SOURCES STREQUAL "" OR path MATCHES "^(${RAVN_TEST_SOURCES})$")
      _ravn_labels_wanted(wanted ${ARGN})
    endif()
  endif()
  set(${out} ${wanted} PARENT_SCOPE)
endfunction()

# ravn_tests_wanted(<out> <labels...>): whether a test added by hand in this folder is
# built. Its programs are named with ravn_test_needs.
function(ravn_tests_wanted out)
  file(RELATIVE_PATH folder ${_ravn_tests_root} ${CMAKE_CURRENT_SOURCE_DIR})
  _ravn_source_wanted(wanted "${folder}/" ${ARGN})
  set(${out} ${wanted} PARENT_SCOPE)
endfunction()

# ravn_test_needs(<targets...>): the programs a test added by hand runs, so that the
# target ravn_test_programs builds them.
function(ravn_test_needs)
  set_property(GLOBAL APPEND PROPERTY RAVN_TEST_PROGRAMS ${ARGN})
endfunction()

# Every test program parses the GoogleTest and GoogleMock headers; they are parsed
# once per build into one precompiled header that all test programs share. Its
# owner is a test program itself (an empty one, never run), so the flags match.
function(ravn_gtest_pch out)
  if(NOT TARGET ravn_gtest_pch)
    set(src ${CMAKE_BINARY_DIR}/ravn_gtest_pch.cpp)
    if(NOT EXISTS ${src})
      file(WRITE ${src} "// Owner of the test programs' precompiled header.\n")
    endif()
    add_executable(ravn_gtest_pch ${src})
    # The header's users compile with the same options, or the compiler ignores it.
    target_compile_options(ravn_gtest_pch PRIVATE ${RAVN_TEST_OPTIONS})
    target_link_libraries(ravn_gtest_pch PRIVATE GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    target_precompile_headers(ravn_gtest_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <atomic> <chrono>
                              <cstdint> <cstring> <functional> <map> <memory> <mutex> <string> <thread>
                              <vector>)
  endif()
  set(${out} ravn_gtest_pch PARENT_SCOPE)
endfunction()

# The programs are named after their folder below the project's root, their label
# and their place among the folder's programs of that label.
set(RAVN_TEST_SOURCES_PER_PROGRAM 12)

function(ravn_add_gtests)
  cmake_parse_arguments(A "" "DIR;THREADED;ALONE" "LIBS;LABELS" ${ARGN})
  if(NOT RAVN_TESTS)
    return()
  endif()
  include(GoogleTest)
  # Listing the tests runs every program at build time; under an emulator (and
  # with ASan there) that can take minutes on a loaded machine.
  set(discovery_timeout 60)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(discovery_timeout 600)
  endif()
  file(RELATIVE_PATH folder ${_ravn_tests_root} ${A_DIR})
  string(REGEX REPLACE "[^A-Za-z0-9]+" "_" folder "${folder}")
  file(GLOB tests CONFIGURE_DEPENDS ${A_DIR}/*_test.cpp ${A_DIR}/*_itest.cpp ${A_DIR}/*_stest.cpp)
  set(programs "")
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    set(label unit)
    if(name MATCHES "_itest$")
      set(label integration)
    elseif(name MATCHES "_stest$")
      set(label slow)
    endif()
    if(A_LABELS)
      set(label ${A_LABELS})
    endif()
    set(threaded FALSE)
    if(A_THREADED AND name MATCHES "${A_THREADED}")
      set(threaded TRUE)
    endif()
    set(labels ${label})
    if(threaded)
      list(APPEND labels threaded)
    endif()
    file(RELATIVE_PATH path ${_ravn_tests_root} ${A_DIR}/${name})
    _ravn_source_wanted(wanted ${path} ${labels})
    if(NOT wanted)
      unset(RAVN_TEST_${name} PARENT_SCOPE)
      continue()
    endif()
    if(A_ALONE AND name MATCHES "${A_ALONE}")
      set(program ${name})
    else()
      set(group ${folder}_${label})
      if(threaded)
        string(APPEND group _threaded)
      endif()
      # A few sources per program: every case's process loads its whole program,
      # so one program of a hundred sources costs more at run time than its
      # links save.
      if(NOT DEFINED count_${group})
        set(count_${group} 0)
      endif()
      math(EXPR part "${count_${group}} / ${RAVN_TEST_SOURCES_PER_PROGRAM}")
      math(EXPR count_${group} "${count_${group}} + 1")
      set(program ${group}_${part})
    endif()
    if(NOT program IN_LIST programs)
      list(APPEND programs ${program})
      set(sources_${program} "")
      set(rpc_client_${program} "")
      set(label_${program} ${label})
      set(threaded_${program} ${threaded})
    endif()
    list(APPEND sources_${program} ${src})
    # The RPC client's API defines ECAT_E_NOT_CONNECTED as its own code; the
    # master's headers define their own only where it is not defined yet. In one
    # unit the first of them would decide for every source after it, so the
    # sources that include the client's API (or another source) form a unit of
    # their own.
    file(STRINGS ${src} rpc_client REGEX "#include \"(ravn/rpc/(ecatrpc|rpc_client)\\.h|\\.\\./[^\"]*\\.cpp)\"")
    if(rpc_client)
      list(APPEND rpc_client_${program} ${src})
    endif()
    set(RAVN_TEST_${name} ${program} PARENT_SCOPE)
  endforeach()
  foreach(program ${programs})
    set(label ${label_${program}})
    add_executable(${program} ${sources_${program}})
    set_property(GLOBAL APPEND PROPERTY RAVN_TEST_PROGRAMS ${program})
    target_compile_options(${program} PRIVATE ${RAVN_TEST_OPTIONS})
    target_link_libraries(${program} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    ravn_gtest_pch(pch)
    target_precompile_headers(${program} REUSE_FROM ${pch})
    list(LENGTH sources_${program} n_sources)
    if(RAVN_TEST_UNITY AND n_sources GREATER 1)
      set_target_properties(${program} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
      foreach(src ${sources_${program}})
        if(src IN_LIST rpc_client_${program})
          set_source_files_properties(${src} PROPERTIES UNITY_GROUP rpc_client)
        else()
          set_source_files_properties(${src} PROPERTIES UNITY_GROUP main)
        endif()
        # A plain anonymous namespace would share its names with the sources
        # compiled before it: a clash fails the build at best, and an overload
        # silently takes another source's helper at worst.
        get_filename_component(name ${src} NAME_WE)
        file(STRINGS ${src} opened REGEX "^namespace ({|${name} {)")
        if(opened AND NOT "namespace ${name} {" IN_LIST opened)
          message(FATAL_ERROR "${src}: its anonymous namespace holds no namespace ${name} (the test "
                              "programs compile their sources as one unit; see RAVN_TEST_UNITY)")
        endif()
      endforeach()
    endif()
    # Tests run as root under ASan: no test locks the process's memory.
    # Slow tests run a master in real time against the simulated line. They
    # spend most of their time waiting on it, so they run beside the other
    # tests, which they must withstand as on any shared machine, but one at a
    # time, so two real-time masters never compete. They start first: left to
    # the end, they would run one by one on an otherwise idle machine. Under
    # ThreadSanitizer, which slows every thread several times over, a master
    # beside other tests misses its cycles: there they run alone.
    set(extra_properties)
    # A slow case may run its master again when a loaded machine lost its frames
    # (each run a program start, seconds under a sanitizer): it gets longer.
    set(timeout 120)
    if(label STREQUAL "slow")
      set(timeout 300)
    endif()
    if(label STREQUAL "slow" AND RAVN_SANITIZE_THREAD)
      set(extra_properties RUN_SERIAL TRUE)
    elseif(label STREQUAL "slow")
      set(extra_properties RESOURCE_LOCK ravn_realtime_master COST 1000)
    endif()
    if(RAVN_TEST_PER_PROGRAM)
      # A case's name stays in the output: GoogleTest names each failure. The
      # environment's GTEST_FILTER chooses cases, as a run's -E would.
      set(labels ${label})
      if(threaded_${program})
        list(APPEND labels threaded)
      endif()
      add_test(NAME ${program} COMMAND ${program} --gtest_brief=1)
      set_tests_properties(${program} PROPERTIES LABELS "${labels}" TIMEOUT 1800
                           ENVIRONMENT RAVN_NO_MLOCKALL=1 ${extra_properties})
      continue()
    endif()
    gtest_discover_tests(${program} DISCOVERY_TIMEOUT ${discovery_timeout} PROPERTIES LABELS ${label} TIMEOUT ${timeout}
                         ENVIRONMENT RAVN_NO_MLOCKALL=1 ${extra_properties})
    # A list cannot pass through the discovery's PROPERTIES: the second label
    # is set once the discovered cases are known, by a file ctest reads after.
    if(threaded_${program})
      set(extra ${CMAKE_CURRENT_BINARY_DIR}/${program}_threaded.cmake)
      file(WRITE ${extra} "foreach(t IN LISTS ${program}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${label};threaded\")\nendforeach()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${extra})
    endif()
  endforeach()
endfunction()

# The target ravn_test_programs: every test program of ravn_add_gtests (and through
# their dependencies what their tests start) and what ravn_test_needs names, without
# the rest of the tree. Called once, at the end of the top-level file.
function(ravn_test_programs_target)
  get_property(programs GLOBAL PROPERTY RAVN_TEST_PROGRAMS)
  add_custom_target(ravn_test_programs)
  if(programs)
    add_dependencies(ravn_test_programs ${programs})
  endif()
endfunction()
