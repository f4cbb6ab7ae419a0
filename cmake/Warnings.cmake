# Every target of the project compiles with these warnings; the build stays clean.
add_library(tarnwick_warnings INTERFACE)
target_compile_options(tarnwick_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wconversion -Wsign-conversion
    -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual>)
# Clang checks the locking rules written with the macros of myutils/ThreadAnnotations.h.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(tarnwick_warnings INTERFACE
        $<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety -Wthread-safety-beta>)
endif()
# CI builds with warnings as errors; a local build only reports them.
if(TARNWICK_WERROR)
    target_compile_options(tarnwick_warnings INTERFACE -Werror)
endif()

# Adds a module library of the engine: static, position independent, warnings on.
function(tarnwick_engine_module name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/engine)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE tarnwick_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# Adds a GoogleTest executable registered with ctest, linked with the test-support library.
# Every suite carries a label (unit when none is given): unit, servers, proxies, gui, fuzz.
function(tarnwick_gtest name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} tarnwick_testsupport GTest::gmock
                                          GTest::gtest_main tarnwick_warnings)
    set(properties LABELS "${ARG_LABELS}")
    if("servers" IN_LIST ARG_LABELS)
        # vsftpd's log-ons go through pam_wrapper, which makes its config copy in a /tmp/pam.<c>
        # folder it picks by looking for a free name and then creating it: two servers of two
        # test processes logging on at the same moment pick the same name, and one log-on
        # fails with "File exists". Suites against real servers therefore run one at a time.
        list(APPEND properties RESOURCE_LOCK ftp_servers)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# Adds a libFuzzer target and a bounded ctest run of it. New inputs go to a folder of the
# build; the seed corpus in the source tree is only read.
function(tarnwick_fuzzer name)
    cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} tarnwick_warnings)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
    file(MAKE_DIRECTORY ${work})
    add_test(NAME fuzz.${name}
             COMMAND ${name} -max_total_time=${TARNWICK_FUZZ_SECONDS} -max_len=4096 -timeout=10
                     -rss_limit_mb=2048 ${work} ${ARG_CORPUS})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
endfunction()
