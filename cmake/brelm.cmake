# Helpers every component's CMakeLists.txt uses.
#
#   brelm_component(<name> SOURCES a.cc b.cc DEPS brelm_base Boost::headers)
#     defines the static library brelm_<name>; its headers are included as
#     "<name>/header.h" from the src/ root.
#
#   brelm_test(<name> SOURCES a_test.cc DEPS brelm_<x> [LABELS integration]
#              [UNITY_GROUPS "a_test.cc b_test.cc" "c_test.cc d_test.cc"])
#     defines a GoogleTest executable. Each test runs in its own process
#     (discovered at test time), so tests that touch the environment, the
#     working directory or the umask never see each other, and ctest -j is
#     safe. Each UNITY_GROUPS entry is compiled as one translation unit
#     (see brelm_test_unity); sources in no group compile alone.

function(brelm_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(brelm_${name} STATIC ${ARG_SOURCES})
  target_include_directories(brelm_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(brelm_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  brelm_component_pch(${name})
endfunction()

# An object library of one empty source that builds the precompiled header
# other targets reuse (REUSE_FROM needs a target that has one).
function(brelm_pch_carrier carrier)
  set(stub ${CMAKE_BINARY_DIR}/${carrier}.cc)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "// Carries a precompiled header other targets reuse.\n")
  endif()
  add_library(${carrier} OBJECT ${stub})
  # The header's compile includes cmake_pch.hxx, so g++ finds the previous
  # .gch beside it, and ccache hashes that file into the new one's key. g++
  # never writes the same .gch twice, so every rebuild of the header missed
  # the cache, and so did every object using it. Remove it first.
  set_target_properties(${carrier} PROPERTIES
    CXX_COMPILER_LAUNCHER "${CMAKE_SOURCE_DIR}/cmake/fresh-pch;${CMAKE_CXX_COMPILER_LAUNCHER}")
endfunction()

# Unless -DBRELM_COMPONENT_PCH=OFF: headers most components parse, 6-7 s
# of a light source's compile before its own code: the standard headers,
# Asio's coroutine core, fmt, the mapper with the JSON and YAML values it
# reads, and the session and configuration records (protocol/session.h,
# config/config.h). They are precompiled once (target brelm_component_pch)
# and every component reuses that header, except those below: loading it
# costs about 1-2 s and 270 MiB, more than the small sources of the
# foundation components parse without it (measured with
# `scripts/build-report --compare`). A change to one of these headers
# rebuilds every user.
set(BRELM_COMPONENT_PCH_HEADERS
  <algorithm> <atomic> <chrono> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <set> <string> <string_view> <variant> <vector>
  <boost/asio/awaitable.hpp> <boost/asio/any_io_executor.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/io_context.hpp> <boost/asio/this_coro.hpp> <boost/asio/post.hpp>
  # Not Asio's timer: the header took 30 MiB more to build (above 600 MiB)
  # and every user 10-45 MiB more to load, and few sources use it.
  <fmt/format.h>
  # Through the include path, not by absolute path: the generated header
  # then reads the same in every checkout, and ccache can share it.
  <serde/serde.h> <protocol/session.h> <config/config.h>)
# The components that compile without it (base also builds what the
# header's own carrier links, so it cannot wait for it).
set(BRELM_COMPONENT_PCH_SKIP base json yaml http serde process async web_tools)

# The flags every component using the shared header compiles with; a
# component's own definitions that the header's code reads would make g++
# drop the header silently (-Winvalid-pch shows it).
function(brelm_component_pch_flags target)
  target_compile_options(${target} PRIVATE -pthread)
  target_compile_definitions(${target} PRIVATE FMT_SHARED)
endfunction()

function(brelm_component_pch name)
  # clang (the fuzz build) would need one header per component; not worth it.
  if(NOT BRELM_COMPONENT_PCH OR name IN_LIST BRELM_COMPONENT_PCH_SKIP
     OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  if(NOT TARGET brelm_component_pch)
    brelm_pch_carrier(brelm_component_pch)
    target_include_directories(brelm_component_pch PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(brelm_component_pch PRIVATE Boost::headers fmt::fmt)
    brelm_component_pch_flags(brelm_component_pch)
    target_precompile_headers(brelm_component_pch PRIVATE ${BRELM_COMPONENT_PCH_HEADERS})
  endif()
  brelm_component_pch_flags(brelm_${name})
  target_precompile_headers(brelm_${name} REUSE_FROM brelm_component_pch)
endfunction()

# Headers every test binary parses: GoogleTest, Asio's coroutine core and
# the standard headers the tests and our async headers pull in. They are
# precompiled once (target brelm_test_pch) and the test binaries reuse that
# header, which is sound because all of them compile with the same flags
# and definitions. clang refuses a header built for another target's
# definitions, so under clang each test binary precompiles its own.
set(BRELM_TEST_PCH_HEADERS
  <gtest/gtest.h>
  <boost/asio/awaitable.hpp> <boost/asio/any_io_executor.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/post.hpp>
  <boost/asio/executor_work_guard.hpp>
  <algorithm> <atomic> <chrono> <filesystem> <fstream> <functional> <map>
  <memory> <mutex> <optional> <set> <sstream> <string> <string_view>
  <thread> <variant> <vector>)
# The components' shared header is not added here: the heavy tests gain a
# tenth of their compile from it, but each takes 20-80 MiB more (the
# heaviest are near the 600 MiB a compile may take), the header's own
# compile needs 700 MiB, and every light test pays to load it. GoogleTest's
# mocking half is left out too: no test uses it, and it costs every test
# 15-40 MiB.

# Where the tests find their fixtures and built helpers. A generated header,
# not compile definitions: flags naming the checkout would make every test
# object, and the tests' precompiled header, differ between two checkouts,
# so no build could take them from a warm ccache filled by another one.
# Only the few sources that include it depend on where the tree is.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/test-include/brelm_test_paths.h CONTENT
"// Generated by cmake/brelm.cmake: where this build's tree is.
#pragma once
#define BRELM_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\"
#define BRELM_BINARY_DIR \"${CMAKE_BINARY_DIR}\"
")

# Test and fuzz-replay objects compile at BRELM_TEST_OPT (-Og unless set
# otherwise) in Release builds; the libraries under test, the executable,
# the benchmarks and the libFuzzer binaries stay at -O2. Half a heavy
# test's compile was the optimiser's work on what the test instantiates
# (coroutines, variants, GoogleTest's assertions), while the suite's time
# goes into the -O2 libraries, child processes and waits. The tests'
# precompiled header compiles at the same level (brelm_test_common): g++
# takes the optimisation level of a .gch over the command line's without
# a warning, so an -Og test using an -O2 header is compiled at -O2.
function(brelm_test_opt name)
  if(BRELM_TEST_OPT)
    target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:${BRELM_TEST_OPT}>)
  endif()
endfunction()

function(brelm_test_common name)
  brelm_test_opt(${name})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}
    ${CMAKE_BINARY_DIR}/test-include)
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock Boost::headers Threads::Threads)
  # Some dependencies compile with -pthread (it defines _REENTRANT); every
  # test does, so that one precompiled header fits them all.
  target_compile_options(${name} PRIVATE -pthread)
endfunction()

function(brelm_test_pch name)
  if(NOT BRELM_PCH)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_precompile_headers(${name} PRIVATE ${BRELM_TEST_PCH_HEADERS})
    return()
  endif()
  if(NOT TARGET brelm_test_pch)
    brelm_pch_carrier(brelm_test_pch)
    brelm_test_common(brelm_test_pch)
    target_precompile_headers(brelm_test_pch PRIVATE ${BRELM_TEST_PCH_HEADERS})
  endif()
  target_precompile_headers(${name} REUSE_FROM brelm_test_pch)
endfunction()

# Unless -DBRELM_UNITY_TESTS=OFF, the sources of one UNITY_GROUPS entry
# compile as one translation unit ("unity" build): a light test spends most
# of its compile loading the tests' header (1.5 s, 205 MiB) and the headers
# of the component under test, and instantiating the same GoogleTest and
# Asio templates; a group pays that once. Groups are chosen by measured
# weight so that no group's compile goes above ~560 MiB: the heavy tests
# (above ~500 MiB or ~15 s alone) stay single, and so do sources that
# define main or rely on being alone. Sources of one group share their
# anonymous namespaces and file-scope `using`s, so file-local helpers,
# fixtures and constants need names of their own (or a namespace named
# after the file).
option(BRELM_UNITY_TESTS "Compile the test binaries' source groups as unity builds" ON)

function(brelm_test_unity name)
  if(NOT BRELM_UNITY_TESTS OR NOT ARGN)
    return()
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set(index 0)
  foreach(group IN LISTS ARGN)
    separate_arguments(files UNIX_COMMAND "${group}")
    set_source_files_properties(${files} PROPERTIES UNITY_GROUP ${name}_${index})
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()

function(brelm_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;UNITY_GROUPS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main)
  brelm_test_common(${name})
  brelm_test_pch(${name})
  brelm_test_unity(${name} ${ARG_UNITY_GROUPS})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 120)
endfunction()

#   brelm_fuzz_target(<name> SOURCE foo_fuzz.cc DEPS brelm_<x>)
#     <name>'s source defines LLVMFuzzerTestOneInput. `make test` replays
#     every file of fuzz/corpus/<name>/ through it with a plain driver
#     (test <name>_replay); with -DBRELM_FUZZ=ON (clang) it also builds the
#     libFuzzer binary <name>_fuzz for long runs (`make fuzz`).
function(brelm_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE" "DEPS" ${ARGN})
  # The driver is the same for every replay: compiled once, not per target.
  if(NOT TARGET brelm_fuzz_replay_main)
    add_library(brelm_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cc)
    brelm_test_opt(brelm_fuzz_replay_main)
  endif()
  add_executable(${name}_replay ${ARG_SOURCE} $<TARGET_OBJECTS:brelm_fuzz_replay_main>)
  target_include_directories(${name}_replay PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
  brelm_test_opt(${name}_replay)
  add_test(NAME ${name}_replay
    COMMAND ${name}_replay ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  set_tests_properties(${name}_replay PROPERTIES LABELS unit TIMEOUT 300)
  if(BRELM_FUZZ)
    add_executable(${name}_fuzz ${ARG_SOURCE})
    target_include_directories(${name}_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name}_fuzz PRIVATE ${ARG_DEPS})
  endif()
endfunction()
