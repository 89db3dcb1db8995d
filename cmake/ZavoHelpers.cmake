include(GoogleTest)

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# Adds every direct subfolder of each named folder that has a CMakeLists.txt;
# a named folder that has its own CMakeLists.txt is added as it is.
function(zavo_add_module_dirs)
  foreach(root IN LISTS ARGN)
    set(dir ${CMAKE_SOURCE_DIR}/${root})
    if(EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    elseif(IS_DIRECTORY ${dir})
      file(GLOB children LIST_DIRECTORIES true ${dir}/*)
      list(SORT children)
      foreach(child IN LISTS children)
        if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
          add_subdirectory(${child})
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()

# zavo_add_library(<name> [HEADER_ONLY] [SOURCES f...] [DEPS t...] [PRIVATE_DEPS t...])
# A module: public headers in include/, sources in src/ (all of src/*.cpp|*.c
# unless SOURCES is given).
function(zavo_add_library name)
  cmake_parse_arguments(A "HEADER_ONLY" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_HEADER_ONLY)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    return()
  endif()
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# zavo_add_executable(<name> SOURCES f... [DEPS t...])
# A program of the product; installed with the others under /opt/zavo/bin.
function(zavo_add_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()

# zavo_add_test(<name> SOURCES f... [DEPS t...] [LABELS l...] [TSAN] [SERIAL])
# A GoogleTest program; each test case becomes one CTest test. TSAN puts it in
# the set that scripts/test also runs under ThreadSanitizer. SERIAL keeps its
# cases from running beside other tests (for tests that need the whole machine).
function(zavo_add_test name)
  cmake_parse_arguments(A "TSAN;SERIAL" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  set(labels ${A_LABELS})
  if(A_TSAN)
    list(APPEND labels tsan)
    set_property(GLOBAL APPEND PROPERTY ZAVO_TSAN_TESTS ${name})
  endif()
  # Tests find fixtures and built programs through these.
  target_compile_definitions(${name} PRIVATE ZAVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             ZAVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(props "")
  if(A_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    TEST_LIST ${name}_TESTS
    PROPERTIES ${props})
  # Labels go on after discovery, from the list it leaves behind: a list value
  # does not survive being passed through discovery's PROPERTIES.
  if(labels)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# zavo_add_fuzz(<name> SOURCES f... [DEPS t...] [CORPUS dir])
# A fuzz target (LLVMFuzzerTestOneInput). With ZAVO_FUZZ and clang it is a
# libFuzzer program; otherwise it is linked with a driver that replays the
# corpus, and that replay is a test.
function(zavo_add_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(ZAVO_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    set(corpus ${A_CORPUS})
    if(NOT corpus)
      set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    endif()
    add_test(NAME fuzz_replay.${name} COMMAND ${name} ${corpus})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz)
  endif()
endfunction()

# zavo_add_bench(<name> SOURCES f... [DEPS t...]) — a Google Benchmark program.
function(zavo_add_bench name)
  if(NOT ZAVO_BUILD_BENCH OR NOT TARGET benchmark::benchmark)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark_main)
endfunction()

function(zavo_finalize)
  get_property(tsan GLOBAL PROPERTY ZAVO_TSAN_TESTS)
  add_custom_target(zavo_tsan_tests)
  if(tsan)
    add_dependencies(zavo_tsan_tests ${tsan})
  endif()
endfunction()
