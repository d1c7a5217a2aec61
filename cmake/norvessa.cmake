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

# norvessa_fuzzer(NAME SOURCES ... [DEPS ...]): a fuzz target whose SOURCES define
#   LLVMFuzzerTestOneInput (and, if it needs one, LLVMFuzzerInitialize); its corpus is the
#   folder corpus/ beside the CMakeLists.txt that calls this (seeds plus what fuzzing found).
#   With NORVESSA_FUZZ (clang) it is a libFuzzer program in build-fuzz/fuzz/. In every other
#   build the corpus replays through the same function as the unit test NAME_corpus (a small
#   driver instead of libFuzzer, so the plain compiler and the sanitizer builds run it).
function(norvessa_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  if(NORVESSA_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${F_DEPS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(norvessa_fuzzers ${name})
  else()
    add_executable(${name}_replay ${F_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${F_DEPS})
    add_test(NAME ${name}_corpus COMMAND ${name}_replay ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
    set_tests_properties(${name}_corpus PROPERTIES LABELS unit TIMEOUT 300)
    add_dependencies(norvessa_unit_tests ${name}_replay)
  endif()
endfunction()

# norvessa_fuzz_coverage(TARGET ...): in fuzz builds, compiles these libraries with coverage
#   for the fuzzer, so it sees their branches and not only what is inlined into the target.
function(norvessa_fuzz_coverage)
  if(NORVESSA_FUZZ)
    foreach(t ${ARGN})
      target_compile_options(${t} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
    endforeach()
  endif()
endfunction()
