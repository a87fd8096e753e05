# The libraries of the Windows build, none of which Debian packages for the
# cross compiler except zlib.
#
# CLI11, nlohmann-json and fmt are header-only: their header folders are
# linked into a folder of the build, so that the cross compile sees them and
# nothing else of the build machine's /usr/include. fmt is used in its
# header-only mode, as on Linux. SQLite is the library scripts/setup builds
# once per machine into the tools cache.

set(_kez_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_kez_host_headers})
foreach(dir CLI nlohmann fmt)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${_kez_host_headers}/${dir} SYMBOLIC)
endforeach()

add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${_kez_host_headers})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_kez_host_headers})
add_library(fmt::fmt-header-only INTERFACE IMPORTED)
target_include_directories(fmt::fmt-header-only SYSTEM INTERFACE ${_kez_host_headers})
target_compile_definitions(fmt::fmt-header-only INTERFACE FMT_HEADER_ONLY=1)

if(DEFINED ENV{KEZ_TOOLS_DIR})
  set(_kez_tools $ENV{KEZ_TOOLS_DIR})
else()
  set(_kez_tools ${CMAKE_SOURCE_DIR}/.tools)
endif()
set(KEZ_WIN_SQLITE_DIR ${_kez_tools}/win/sqlite CACHE PATH
  "SQLite built for Windows (include/, lib/libsqlite3.a), made by scripts/setup")
if(NOT EXISTS ${KEZ_WIN_SQLITE_DIR}/lib/libsqlite3.a)
  message(FATAL_ERROR "${KEZ_WIN_SQLITE_DIR}/lib/libsqlite3.a is missing: run scripts/setup")
endif()
add_library(SQLite::SQLite3 STATIC IMPORTED)
set_target_properties(SQLite::SQLite3 PROPERTIES
  IMPORTED_LOCATION ${KEZ_WIN_SQLITE_DIR}/lib/libsqlite3.a
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${KEZ_WIN_SQLITE_DIR}/include
  INTERFACE_INCLUDE_DIRECTORIES ${KEZ_WIN_SQLITE_DIR}/include)

set(_kez_saved_suffixes ${CMAKE_FIND_LIBRARY_SUFFIXES})
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
find_package(ZLIB REQUIRED)
set(CMAKE_FIND_LIBRARY_SUFFIXES ${_kez_saved_suffixes})
find_package(Threads REQUIRED)
