# Common compile settings and helpers for the suite's targets.
add_library(hv-build-settings INTERFACE)
target_compile_options(hv-build-settings INTERFACE -Wall -Wextra)
if(HV_WERROR)
  target_compile_options(hv-build-settings INTERFACE -Werror)
endif()
if(HV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(HV_TSAN)
  if(HV_SANITIZE)
    message(FATAL_ERROR "HV_TSAN and HV_SANITIZE need build trees of their own")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# hv_add_library(<name> [SHARED] SOURCES ... [LINKS ...])
# One library a folder; its public headers are the folder itself.
function(hv_add_library name)
  cmake_parse_arguments(A "SHARED" "" "SOURCES;LINKS" ${ARGN})
  if(A_SHARED)
    add_library(${name} SHARED ${A_SOURCES})
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_LINKS} PRIVATE hv-build-settings)
  # Sources compiled together in batches: shared headers parsed once a batch.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
endfunction()

# hv_add_program(<name> SOURCES ... [LINKS ...])
function(hv_add_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LINKS} hv-build-settings)
endfunction()

# hv_add_test_program(<name> SOURCES ... [LINKS ...]): a GoogleTest program in tests/.
function(hv_add_test_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LINKS} GTest::gtest hv-test-main GTest::gmock hv-build-tree
    hv-build-settings)
  # The libraries and programs under test keep the build's optimisation; the
  # tests' own code needs none, and optimising it takes most of its compile time.
  target_compile_options(${name} PRIVATE -O0)
endfunction()

# The labels of the tests:
#   unit    needs nothing outside the test's own process tree; passes when run
#           by any user, root or not;
#   system  needs root to change the machine for the test's time: it adds a
#           user, runs children as another user or makes network namespaces,
#           but starts no peers;
#   peer    starts real peers (kamailio, baresip, PulseAudio, D-Bus, browsers,
#           programs of the suite), on loopback or in namespaces of its own;
#   fuzz    a libFuzzer run of a parser (cmake/HVFuzzTarget.cmake).
# The environment variable HV_TEST_TIME_SCALE (a whole number) multiplies
# every test's CTest time-out when CTest runs, for a machine many times slower
# than this one (an emulated one): a time-out only stops a hung test. CTest
# reads this file before any folder's tests.
file(WRITE "${CMAKE_BINARY_DIR}/hv-test-time-scale.cmake" [=[
get_property(hv_scaled GLOBAL PROPERTY HV_TEST_TIME_SCALED SET)
if(hv_scaled OR NOT "$ENV{HV_TEST_TIME_SCALE}" MATCHES "^[1-9][0-9]*$")
  return()
endif()
set_property(GLOBAL PROPERTY HV_TEST_TIME_SCALED 1)
function(set_tests_properties)
  # Each argument passed on as it is (an ENVIRONMENT value holds ';').
  set(code "_set_tests_properties(")
  set(scale OFF)
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE ${last})
    set(argument "${ARGV${i}}")
    if(scale)
      math(EXPR argument "${argument} * $ENV{HV_TEST_TIME_SCALE}")
      set(scale OFF)
    elseif(argument STREQUAL "TIMEOUT")
      set(scale ON)
    endif()
    string(APPEND code " [==[${argument}]==]")
  endforeach()
  cmake_language(EVAL CODE "${code})")
endfunction()
]=])
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
  "${CMAKE_BINARY_DIR}/hv-test-time-scale.cmake")

# hv_register_test(<name> LABEL unit|system|peer TIMEOUT s [COST n] [RESOURCE_LOCK ...] COMMAND ...)
function(hv_register_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT;COST" "RESOURCE_LOCK;COMMAND" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT OR A_TIMEOUT STREQUAL "")
    set(A_TIMEOUT 120)
  endif()
  # The time-out only stops a hung test. The sanitizer build runs several
  # times slower, and slower again on a loaded machine: its tests get longer.
  if(HV_SANITIZE)
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 3")
  endif()
  add_test(NAME ${name} COMMAND ${A_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT})
  # Peer tests take the longest: started first, the quick ones fill the gaps
  # (until CTest has timed a run of its own). COST puts a test that takes
  # longer still before them.
  if(A_COST)
    set_tests_properties(${name} PROPERTIES COST ${A_COST})
  elseif(A_LABEL STREQUAL "peer")
    set_tests_properties(${name} PROPERTIES COST 20)
  endif()
  if(A_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
endfunction()

# hv_add_test(<name> LABEL unit|system|peer SOURCES ... [LINKS ...] [RESOURCE_LOCK ...] [TIMEOUT s] [COST n]
#             [PROGRAM <program> [SHARDS n]])
# Without PROGRAM the test is a program of its own, named after the test. With
# PROGRAM its sources join that program (made by the first test that names it),
# compiled as one translation unit with the other tests' sources, and the test
# runs the program for the suites of its first source; with SHARDS those
# suites' tests are shared out among n tests, <name>-1 to <name>-n, that run
# side by side.
function(hv_add_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT;COST;PROGRAM;SHARDS" "SOURCES;LINKS;RESOURCE_LOCK" ${ARGN})
  if(NOT A_PROGRAM)
    hv_add_test_program(${name} SOURCES ${A_SOURCES} LINKS ${A_LINKS})
    hv_register_test(${name} LABEL "${A_LABEL}" TIMEOUT "${A_TIMEOUT}" COST "${A_COST}" RESOURCE_LOCK ${A_RESOURCE_LOCK}
      COMMAND ${name})
    return()
  endif()
  if(NOT TARGET ${A_PROGRAM})
    hv_add_test_program(${A_PROGRAM} SOURCES ${A_SOURCES} LINKS ${A_LINKS})
    hv_unity_test_program(${A_PROGRAM})
  else()
    target_sources(${A_PROGRAM} PRIVATE ${A_SOURCES})
    target_link_libraries(${A_PROGRAM} PRIVATE ${A_LINKS})
  endif()
  list(GET A_SOURCES 0 src)
  get_filename_component(src ${src} ABSOLUTE)
  hv_test_filter(${src} filter)
  get_target_property(seen ${A_PROGRAM} HV_TEST_SUITES)
  foreach(suite IN LISTS filter_SUITES)
    if(suite IN_LIST seen)
      message(FATAL_ERROR "${src}: suite ${suite} is defined by another test of ${A_PROGRAM}")
    endif()
  endforeach()
  list(APPEND seen ${filter_SUITES})
  set_target_properties(${A_PROGRAM} PROPERTIES HV_TEST_SUITES "${seen}")
  if(NOT A_SHARDS OR A_SHARDS LESS 2)
    hv_register_test(${name} LABEL "${A_LABEL}" TIMEOUT "${A_TIMEOUT}" COST "${A_COST}" RESOURCE_LOCK ${A_RESOURCE_LOCK}
      COMMAND ${A_PROGRAM} --gtest_filter=${filter})
    return()
  endif()
  math(EXPR last "${A_SHARDS} - 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    hv_register_test(${name}-${number} LABEL "${A_LABEL}" TIMEOUT "${A_TIMEOUT}" COST "${A_COST}" RESOURCE_LOCK ${A_RESOURCE_LOCK}
      COMMAND ${A_PROGRAM} --gtest_filter=${filter})
    set_tests_properties(${name}-${number} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()

# hv_unity_test_program(<program>): all of a test program's sources compiled
# as one translation unit, so that the shared headers and templates are
# compiled once.
function(hv_unity_test_program program)
  set_target_properties(${program} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0 HV_TEST_SUITES "")
  # Fixtures in a source's anonymous namespace are fine once it is included.
  target_compile_options(${program} PRIVATE -Wno-subobject-linkage)
endfunction()

# The GoogleTest filter that selects the suites a test source defines.
function(hv_test_filter src out)
  file(READ ${src} text)
  string(REGEX MATCHALL "(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ \t\r\n]*[A-Za-z_0-9]+" found "${text}")
  set(suites)
  foreach(item IN LISTS found)
    string(REGEX REPLACE ".*\\([ \t\r\n]*" "" suite "${item}")
    list(APPEND suites ${suite})
  endforeach()
  list(REMOVE_DUPLICATES suites)
  if(NOT suites)
    message(FATAL_ERROR "${src} defines no test")
  endif()
  set(patterns)
  foreach(suite IN LISTS suites)
    # Plain, value-parameterised (Prefix/Suite) and typed (Suite/N) names.
    list(APPEND patterns "${suite}.*" "*/${suite}.*" "${suite}/*")
  endforeach()
  list(JOIN patterns ":" filter)
  set(${out} "${filter}" PARENT_SCOPE)
  set(${out}_SUITES "${suites}" PARENT_SCOPE)
endfunction()

# hv_add_test_folder(<dir> LINKS ... [TIMEOUT s] [RESOURCE_LOCK ...] [ALONE <name> ...]
#                    [SYSTEM <name> ...] [PROGRAM <program>])
# Every <dir>/*Test.cpp becomes one test named after the file; files ending in
# PeerTest.cpp are labelled "peer", those named in SYSTEM "system", the rest
# "unit". The sources of a folder are compiled together into one program
# (<first link>-tests), which each test runs for the suites of its own file.
# A source named in ALONE (one that sets up the whole process, or stands in
# for a library function) and the only source of a folder make programs of
# their own, named after the file. With PROGRAM the folder's sources (but
# those in ALONE) join that program, which the folders of related libraries
# share (see hv_add_test).
function(hv_add_test_folder dir)
  cmake_parse_arguments(A "" "TIMEOUT;PROGRAM" "LINKS;RESOURCE_LOCK;ALONE;SYSTEM" ${ARGN})
  file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*Test.cpp)
  set(sources)
  set(alone)
  foreach(src IN LISTS found)
    get_filename_component(name ${src} NAME_WE)
    if(name IN_LIST A_ALONE)
      list(APPEND alone ${src})
    else()
      list(APPEND sources ${src})
    endif()
  endforeach()
  foreach(name IN LISTS A_SYSTEM)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${name}.cpp)
      message(FATAL_ERROR "SYSTEM names ${name}, which ${dir} does not hold")
    endif()
  endforeach()
  list(LENGTH sources count)
  if(count EQUAL 1 AND NOT A_PROGRAM)
    list(APPEND alone ${sources})
    set(sources)
  endif()
  if(A_PROGRAM)
    set(program ${A_PROGRAM})
  else()
    list(GET A_LINKS 0 library)
    set(program ${library}-tests)
  endif()
  foreach(src IN LISTS alone sources)
    get_filename_component(name ${src} NAME_WE)
    set(label unit)
    if(name MATCHES "PeerTest$")
      set(label peer)
    elseif(name IN_LIST A_SYSTEM)
      set(label system)
    endif()
    set(joins)
    if(src IN_LIST sources)
      set(joins PROGRAM ${program})
    endif()
    hv_add_test(${name} LABEL ${label} SOURCES ${src} ${joins} LINKS ${A_LINKS}
      TIMEOUT "${A_TIMEOUT}" RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endforeach()
endfunction()

# Unity builds with relative includes. CMake's own batch files include each
# source by its absolute path, which ends up in the preprocessed text, so the
# compiler cache misses in every other checkout folder. At the end of the
# configuration every target with UNITY_BUILD ON gets batch files of its own
# under <build>/unity that include the sources by paths relative to the batch
# file; __FILE__ is mapped back to the path below the source root.
function(hv_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    hv_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(hv_relative_unity_builds)
  set(unity_dir ${CMAKE_BINARY_DIR}/unity)
  file(RELATIVE_PATH up ${unity_dir} ${CMAKE_SOURCE_DIR})
  string(REGEX REPLACE "/+$" "" up "${up}")
  hv_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(unity ${target} UNITY_BUILD)
    if(NOT unity)
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(batch ${target} UNITY_BUILD_BATCH_SIZE)
    if(NOT batch AND NOT batch STREQUAL "0")
      set(batch 8)
    endif()
    get_target_property(sources ${target} SOURCES)
    set(kept)
    set(included)
    foreach(src IN LISTS sources)
      if(src MATCHES "\\$<")
        list(APPEND kept ${src})
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
      get_source_file_property(skip ${path} DIRECTORY ${dir} SKIP_UNITY_BUILD_INCLUSION)
      if(path MATCHES "\\.(cpp|cc|cxx)$" AND NOT skip)
        list(APPEND included ${path})
      else()
        list(APPEND kept ${src})
      endif()
    endforeach()
    set(index 0)
    set(count 0)
    set(header "// Generated: the sources below compiled as one unit.\n")
    set(text "${header}")
    list(LENGTH included total)
    set(seen 0)
    foreach(path IN LISTS included)
      file(RELATIVE_PATH rel ${unity_dir} ${path})
      string(APPEND text "#include \"${rel}\"\n")
      math(EXPR count "${count} + 1")
      math(EXPR seen "${seen} + 1")
      if((NOT batch EQUAL 0 AND count EQUAL batch) OR seen EQUAL total)
        set(file ${unity_dir}/${target}-${index}.cpp)
        file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
        list(APPEND kept ${file})
        math(EXPR index "${index} + 1")
        set(count 0)
        set(text "${header}")
      endif()
    endforeach()
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF SOURCES "${kept}")
    set_property(TARGET ${target} APPEND PROPERTY COMPILE_OPTIONS "-fmacro-prefix-map=unity/${up}/=")
  endforeach()
endfunction()
