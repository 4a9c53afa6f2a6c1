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

# pjproject's libraries are static archives that refer to each other in a cycle:
# link them as one group, then what they need themselves.
add_library(hv-pjproject INTERFACE)
target_include_directories(hv-pjproject SYSTEM INTERFACE ${PJPROJECT_INCLUDE_DIRS})
target_compile_options(hv-pjproject INTERFACE ${PJPROJECT_CFLAGS_OTHER})
set(hv_pj_libs)
foreach(lib IN LISTS PJPROJECT_STATIC_LIBRARIES)
  if(NOT lib STREQUAL "stdc++")
    list(APPEND hv_pj_libs "-l${lib}")
  endif()
endforeach()
list(REMOVE_DUPLICATES hv_pj_libs)
target_link_libraries(hv-pjproject INTERFACE
  "-L${PJPROJECT_LIBRARY_DIRS}" "-Wl,--start-group" ${hv_pj_libs} "-Wl,--end-group"
  OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

add_library(hv-boost INTERFACE)
target_link_libraries(hv-boost INTERFACE Boost::boost Boost::filesystem Boost::system Boost::thread Boost::date_time Threads::Threads)
target_compile_definitions(hv-boost INTERFACE BOOST_ASIO_NO_DEPRECATED=0 BOOST_BIND_GLOBAL_PLACEHOLDERS)
