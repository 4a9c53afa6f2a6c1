# libFuzzer targets, built with clang (scripts/deps.sh installs it; the
# configuration fails without it), in the regular build only: the sanitizer
# build's runtime would clash with clang's. The fuzzed sources are compiled by
# clang with coverage, address and undefined-behaviour checks; the libraries
# they call are linked from this build as one shared object.
# Each target becomes a test that fuzzes for HV_FUZZ_SECONDS.
include_guard(GLOBAL)

find_program(HV_CLANGXX NAMES clang++ clang++-14)
if(NOT HV_CLANGXX AND NOT HV_SANITIZE)
  message(FATAL_ERROR "clang++ not found: the fuzz targets are built with clang's libFuzzer. "
    "Install clang (scripts/deps.sh does), or name it with -DHV_CLANGXX=<path>.")
endif()
set(HV_FUZZ_SECONDS 30 CACHE STRING "How long each fuzz test runs")

# hv_add_fuzz_target(<name> SOURCES ... LIKE <target> DEPENDS <libs> [INCLUDES <dir> ...]
#                    [SEEDS <dir>])
# SOURCES: the harness and the sources under test; LIKE: the target whose
# include folders and definitions they compile with; INCLUDES: further
# include folders of the harness; DEPENDS: the libraries of this build they
# call.
function(hv_add_fuzz_target name)
  cmake_parse_arguments(A "" "LIKE;SEEDS" "SOURCES;DEPENDS;INCLUDES" ${ARGN})
  if(HV_SANITIZE)
    return()
  endif()

  add_library(${name}-support SHARED ${CMAKE_SOURCE_DIR}/tests/fuzz/HVFuzzSupport.cpp)
  set_target_properties(${name}-support PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set(archives)
  foreach(dep IN LISTS A_DEPENDS)
    list(APPEND archives $<TARGET_FILE:${dep}>)
  endforeach()
  # Every member of the archives, then the archives again for what they need.
  target_link_libraries(${name}-support PRIVATE
    -Wl,--whole-archive ${archives} -Wl,--no-whole-archive ${A_DEPENDS})

  # Rebuilt when a source or a header beside one changes.
  set(sources)
  set(headers)
  foreach(src IN LISTS A_SOURCES)
    get_filename_component(src ${src} ABSOLUTE)
    get_filename_component(dir ${src} DIRECTORY)
    list(APPEND sources ${src})
    file(GLOB dir_headers CONFIGURE_DEPENDS ${dir}/*.h)
    list(APPEND headers ${dir_headers})
  endforeach()
  set(extra_includes)
  foreach(dir IN LISTS A_INCLUDES)
    get_filename_component(dir ${dir} ABSOLUTE)
    list(APPEND extra_includes -I${dir})
    file(GLOB dir_headers CONFIGURE_DEPENDS ${dir}/*.h)
    list(APPEND headers ${dir_headers})
  endforeach()
  list(REMOVE_DUPLICATES headers)
  set(binary ${CMAKE_BINARY_DIR}/fuzz/${name})
  set(includes "$<TARGET_PROPERTY:${A_LIKE},INCLUDE_DIRECTORIES>")
  set(defines "$<TARGET_PROPERTY:${A_LIKE},COMPILE_DEFINITIONS>")
  add_custom_command(OUTPUT ${binary}
    COMMAND ${HV_CLANGXX} -std=c++17 -gline-tables-only -O1 -w
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
      -I${CMAKE_SOURCE_DIR}/tests/fuzz ${extra_includes} "-I$<JOIN:${includes},;-I>" "-D$<JOIN:${defines},;-D>"
      ${sources} -Wl,--copy-dt-needed-entries $<TARGET_FILE:${name}-support>
      -Wl,-rpath,$<TARGET_FILE_DIR:${name}-support>
      -o ${binary}
    DEPENDS ${sources} ${headers} ${name}-support
    COMMAND_EXPAND_LISTS
    COMMENT "Building fuzz target ${name} with clang"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${binary})

  set(corpus ${CMAKE_BINARY_DIR}/fuzz/${name}-corpus)
  set(seeds)
  if(A_SEEDS)
    get_filename_component(seeds ${A_SEEDS} ABSOLUTE)
  endif()
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${name}
    COMMAND ${binary} -max_total_time=${HV_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=4096
      -print_final_stats=1 ${corpus} ${seeds})
  # Each run keeps a core busy for HV_FUZZ_SECONDS: started before the rest.
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300 COST 30)
endfunction()
