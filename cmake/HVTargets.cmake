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
  target_link_libraries(${name} PRIVATE ${A_LINKS} GTest::gtest GTest::gtest_main GTest::gmock hv-build-settings)
endfunction()

# hv_register_test(<name> LABEL unit|peer TIMEOUT s [RESOURCE_LOCK ...] COMMAND ...)
function(hv_register_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "RESOURCE_LOCK;COMMAND" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT OR A_TIMEOUT STREQUAL "")
    set(A_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${A_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT})
  if(A_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
endfunction()

# hv_add_test(<name> LABEL unit|peer SOURCES ... [LINKS ...] [RESOURCE_LOCK ...] [TIMEOUT s]
#             [PROGRAM <program>])
# "unit" tests need nothing outside the process tree; "peer" tests start real
# peers (kamailio, baresip, PulseAudio, D-Bus, browsers, programs of the suite).
# Without PROGRAM the test is a program of its own, named after the test. With
# PROGRAM its sources join that program (made by the first test that names it),
# compiled as one translation unit with the other tests' sources, and the test
# runs the program for the suites of its first source.
function(hv_add_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT;PROGRAM" "SOURCES;LINKS;RESOURCE_LOCK" ${ARGN})
  if(NOT A_PROGRAM)
    hv_add_test_program(${name} SOURCES ${A_SOURCES} LINKS ${A_LINKS})
    hv_register_test(${name} LABEL "${A_LABEL}" TIMEOUT "${A_TIMEOUT}" RESOURCE_LOCK ${A_RESOURCE_LOCK}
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
  hv_register_test(${name} LABEL "${A_LABEL}" TIMEOUT "${A_TIMEOUT}" RESOURCE_LOCK ${A_RESOURCE_LOCK}
    COMMAND ${A_PROGRAM} --gtest_filter=${filter})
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
#                    [PROGRAM <program>])
# Every <dir>/*Test.cpp becomes one test named after the file; files ending in
# PeerTest.cpp are labelled "peer", the rest "unit". The sources of a folder
# are compiled together into one program (<first link>-tests), which each test
# runs for the suites of its own file. A source named in ALONE (one that sets
# up the whole process, or stands in for a library function) and the only
# source of a folder make programs of their own, named after the file. With
# PROGRAM the folder's sources (but those in ALONE) join that program, which
# the folders of related libraries share (see hv_add_test).
function(hv_add_test_folder dir)
  cmake_parse_arguments(A "" "TIMEOUT;PROGRAM" "LINKS;RESOURCE_LOCK;ALONE" ${ARGN})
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
  list(LENGTH sources count)
  if(count EQUAL 1 AND NOT A_PROGRAM)
    list(APPEND alone ${sources})
    set(sources)
  endif()
  foreach(src IN LISTS alone)
    get_filename_component(name ${src} NAME_WE)
    set(label unit)
    if(name MATCHES "PeerTest$")
      set(label peer)
    endif()
    hv_add_test(${name} LABEL ${label} SOURCES ${src} LINKS ${A_LINKS}
      TIMEOUT "${A_TIMEOUT}" RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endforeach()
  if(NOT sources)
    return()
  endif()
  if(A_PROGRAM)
    foreach(src IN LISTS sources)
      get_filename_component(name ${src} NAME_WE)
      set(label unit)
      if(name MATCHES "PeerTest$")
        set(label peer)
      endif()
      hv_add_test(${name} LABEL ${label} SOURCES ${src} PROGRAM ${A_PROGRAM} LINKS ${A_LINKS}
        TIMEOUT "${A_TIMEOUT}" RESOURCE_LOCK ${A_RESOURCE_LOCK})
    endforeach()
    return()
  endif()

  list(GET A_LINKS 0 library)
  set(program ${library}-tests)
  hv_add_test_program(${program} SOURCES ${sources} LINKS ${A_LINKS})
  hv_unity_test_program(${program})
  set(seen)
  foreach(src IN LISTS sources)
    get_filename_component(name ${src} NAME_WE)
    set(label unit)
    if(name MATCHES "PeerTest$")
      set(label peer)
    endif()
    hv_test_filter(${src} filter)
    foreach(suite IN LISTS filter_SUITES)
      if(suite IN_LIST seen)
        message(FATAL_ERROR "${src}: suite ${suite} is defined by another source of ${dir}")
      endif()
    endforeach()
    list(APPEND seen ${filter_SUITES})
    hv_register_test(${name} LABEL ${label} TIMEOUT "${A_TIMEOUT}" RESOURCE_LOCK ${A_RESOURCE_LOCK}
      COMMAND ${program} --gtest_filter=${filter})
  endforeach()
endfunction()
