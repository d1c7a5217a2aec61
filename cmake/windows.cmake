# The Windows cross-build: the modules with a Windows backend and their tests, run under Wine
# by ctest (the toolchain file sets the emulator). No Debian package brings libcurl, OpenSSL
# or GoogleTest for mingw, so the backends use the system's own facilities, the header-only
# libraries come from the build machine's headers, and GoogleTest is built from its sources.
add_compile_options(-Wall -Wextra)
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)

find_package(Threads REQUIRED)

# Only these folders of the build machine's includes are visible to the cross compiler:
# adding /usr/include itself would put glibc's headers before mingw's.
set(_host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${_host_include})
foreach(_dir fmt nlohmann)
  if(NOT EXISTS /usr/include/${_dir})
    message(FATAL_ERROR "/usr/include/${_dir} is missing (./dev deps installs it)")
  endif()
  file(CREATE_LINK /usr/include/${_dir} ${_host_include}/${_dir} SYMBOLIC)
endforeach()
add_library(norvessa_fmt INTERFACE)
target_include_directories(norvessa_fmt SYSTEM INTERFACE ${_host_include})
target_compile_definitions(norvessa_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS norvessa_fmt)
add_library(norvessa_nlohmann INTERFACE)
target_include_directories(norvessa_nlohmann SYSTEM INTERFACE ${_host_include})
add_library(nlohmann_json::nlohmann_json ALIAS norvessa_nlohmann)
# Debian's cpp-httplib is a Linux shared library: the page server (the window's, and the dev
# bridge's) runs on the shell's own Winsock server behind the same interface
# (src/shell/httplib_windows).
add_library(norvessa_httplib INTERFACE)
target_include_directories(norvessa_httplib INTERFACE ${CMAKE_SOURCE_DIR}/src/shell/httplib_windows)
target_link_libraries(norvessa_httplib INTERFACE ws2_32)

set(NORVESSA_GOOGLETEST_DIR /usr/src/googletest CACHE PATH "GoogleTest sources (package googletest)")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${NORVESSA_GOOGLETEST_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(_gt gtest gtest_main gmock)
  if(NOT TARGET GTest::${_gt})
    add_library(GTest::${_gt} ALIAS ${_gt})
  endif()
endforeach()

include(cmake/norvessa.cmake)
include(cmake/buildinfo.cmake)
include(cmake/windows_resources.cmake)

enable_testing()
add_custom_target(norvessa_unit_tests)
add_custom_target(norvessa_concurrency_tests)

foreach(_module core atomicfile settings places autostart api keychain pqc svcapi svcclient probe
    leaktest shell tunnelengine netaddr tunnel)
  add_subdirectory(src/${_module})
endforeach()
# The tray icon and the notifications over its balloon.
add_subdirectory(src/tray)
add_subdirectory(src/notify)
# The program, norvessa.exe.
add_subdirectory(src/app)
add_subdirectory(src)
# The tunnel stand-in and the tests, like those of the Linux build, need a development build.
if(NORVESSA_DEV_BUILD)
  add_subdirectory(tools/devstack)
  add_subdirectory(tests/testutil)
  add_subdirectory(tests/windows)
endif()
