# norvessa_module(NAME SOURCES ... [DEPS ...] [PKG ...])
#   A module library `norvessa_<NAME>`; its public header lives in src/<NAME>/<NAME>.h and is
#   included as "<NAME>/<NAME>.h". DEPS are other targets, PKG pkg-config modules.
function(norvessa_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PKG" ${ARGN})
  add_library(norvessa_${name} STATIC ${M_SOURCES})
  target_include_directories(norvessa_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(norvessa_${name} PUBLIC ${M_DEPS})
  if(M_PKG)
    pkg_check_modules(PKG_${name} REQUIRED IMPORTED_TARGET ${M_PKG})
    target_link_libraries(norvessa_${name} PUBLIC PkgConfig::PKG_${name})
  endif()
endfunction()

# norvessa_test(NAME SOURCES ... [DEPS ...] [LABELS unit|integration|concurrency ...] [ENV K=V ...])
#   A GoogleTest program registered with CTest. "unit" tests also run under ASan+UBSan,
#   "concurrency" tests under TSan; every test runs in the plain build.
function(norvessa_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV;WRAPPER" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} norvessa_testutil GTest::gtest GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    NORVESSA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    NORVESSA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_WRAPPER)
    # The wrapper program starts what the test needs and then runs the test (through the
    # cross-build's emulator, if any) as its arguments.
    add_test(NAME ${name} COMMAND ${T_WRAPPER} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
  if("unit" IN_LIST T_LABELS)
    add_dependencies(norvessa_unit_tests ${name})
  endif()
  if("concurrency" IN_LIST T_LABELS)
    add_dependencies(norvessa_concurrency_tests ${name})
  endif()
endfunction()

# norvessa_bench(NAME SOURCES ... [DEPS ...]): a Google Benchmark program in build/bench/.
function(norvessa_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# norvessa_fuzzer(NAME SOURCES ... [DEPS ...]): a libFuzzer target in build-fuzz/fuzz/.
function(norvessa_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(norvessa_fuzzers ${name})
endfunction()
