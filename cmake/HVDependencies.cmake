# Third-party dependencies, all from Debian except pjproject (see scripts/deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS filesystem system thread date_time)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)

pkg_check_modules(LOG4CPLUS REQUIRED IMPORTED_TARGET log4cplus)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

# pjproject lives in a cached prefix; scripts/deps.sh prints it and the build
# scripts pass it as HV_PJPROJECT_PREFIX.
set(HV_PJPROJECT_PREFIX "$ENV{HV_PJPROJECT_PREFIX}" CACHE PATH "pjproject install prefix")
if(HV_PJPROJECT_PREFIX)
  set(ENV{PKG_CONFIG_PATH} "${HV_PJPROJECT_PREFIX}/lib/pkgconfig:$ENV{PKG_CONFIG_PATH}")
endif()
# pkg-config's answer is cached: ask again when the prefix changes.
if(NOT HV_PJPROJECT_PREFIX STREQUAL "${HV_PJPROJECT_PREFIX_CHECKED}")
  unset(__pkg_config_checked_PJPROJECT CACHE)
  get_cmake_property(hv_cache_vars CACHE_VARIABLES)
  foreach(var IN LISTS hv_cache_vars)
    if(var MATCHES "^pkgcfg_lib_PJPROJECT_")
      unset(${var} CACHE)
    endif()
  endforeach()
  set(HV_PJPROJECT_PREFIX_CHECKED "${HV_PJPROJECT_PREFIX}" CACHE INTERNAL "")
endif()
pkg_check_modules(PJPROJECT REQUIRED libpjproject)

# A program started again and again (the engine: one per channel) sets its
# property HV_STATIC_SYSTEM_LIBRARIES to ON and then links the Debian libraries
# that ship static archives from those archives: each shared library costs
# every start its mapping, its relocations and their page faults. Every other
# program links the shared libraries. hv_static_or_shared(<out> <name>
# <shared item>) sets <out> to the link item of library <name> for both cases.
function(hv_static_or_shared out name shared)
  find_library(HV_STATIC_LIBRARY_${name} NAMES lib${name}.a)
  if(HV_STATIC_LIBRARY_${name})
    set(static "$<BOOL:$<TARGET_PROPERTY:HV_STATIC_SYSTEM_LIBRARIES>>")
    set(${out} "$<IF:${static},${HV_STATIC_LIBRARY_${name}},${shared}>" PARENT_SCOPE)
  else()
    set(${out} "${shared}" PARENT_SCOPE)
  endif()
endfunction()

# pjproject's libraries are static archives that refer to each other in a cycle:
# link them as one group, then what they need themselves.
add_library(hv-pjproject INTERFACE)
target_include_directories(hv-pjproject SYSTEM INTERFACE ${PJPROJECT_INCLUDE_DIRS})
target_compile_options(hv-pjproject INTERFACE ${PJPROJECT_CFLAGS_OTHER})
# The codecs and libuuid that pjproject needs may come from their static
# archives. OpenSSL stays shared, so that its security fixes reach the engine
# with the system's; the C and C++ runtimes never come from archives.
set(hv_pj_libs)
foreach(lib IN LISTS PJPROJECT_STATIC_LIBRARIES)
  if(lib MATCHES "^(gsm|speex|speexdsp|uuid)$")
    hv_static_or_shared(item ${lib} "-l${lib}")
    list(APPEND hv_pj_libs "${item}")
  elseif(NOT lib STREQUAL "stdc++")
    list(APPEND hv_pj_libs "-l${lib}")
  endif()
endforeach()
list(REMOVE_DUPLICATES hv_pj_libs)
target_link_libraries(hv-pjproject INTERFACE
  "-L${PJPROJECT_LIBRARY_DIRS}" "-Wl,--start-group" ${hv_pj_libs} "-Wl,--end-group"
  OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

add_library(hv-boost INTERFACE)
set(hv_boost_libs)
foreach(component IN ITEMS filesystem system thread date_time)
  hv_static_or_shared(item boost_${component} Boost::${component})
  list(APPEND hv_boost_libs "${item}")
endforeach()
target_link_libraries(hv-boost INTERFACE Boost::boost ${hv_boost_libs} Threads::Threads)
target_compile_definitions(hv-boost INTERFACE BOOST_ASIO_NO_DEPRECATED=0 BOOST_BIND_GLOBAL_PLACEHOLDERS)
