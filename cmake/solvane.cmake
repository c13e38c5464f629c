# Compiler settings and target helpers shared by every directory.

add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00
                        WINVER=0x0A00)
# DWARF 4: Wine's dbghelp reads no DWARF 5, and our stack traces need names.
add_compile_options(-gdwarf-4)
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-Wall;-Wextra;-Werror>")
add_link_options(-static -static-libgcc -static-libstdc++)

if(NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(CCACHE_PROGRAM ccache)
  if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  endif()
endif()

# Every binary runs under Wine through a runner of ours with its own prefix.
set(SOLVANE_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
configure_file(${PROJECT_SOURCE_DIR}/tools/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)

# The limit of one suite's run (all its tests in one process), of the
# listing of a program's suites and of any other test; an honest suite takes
# well under it unless it has a limit of its own (solvane_set_suite_timeout).
# Measured: two whole runs side by side on eight cores beside more work
# (1-minute load 35 to 50), and one pinned to two cores beside load 40, took
# their slowest such suites to 290 s at the most (most under 230 s). A run
# cut off by it is started again by tools/test.sh.
set(SOLVANE_TEST_TIMEOUT 600)

# A CTest test that is no GoogleTest suite (a script, a tool's check), with
# the suites' limit: add_test(NAME `name` ...) otherwise.
function(solvane_add_test name)
  add_test(NAME ${name} ${ARGN})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${SOLVANE_TEST_TIMEOUT})
endfunction()

# Gives the suites named after `seconds` of the test program `target` that
# limit instead: for a suite of one long test that cannot be split, whose
# measured run beside load needs more.
function(solvane_set_suite_timeout target seconds)
  foreach(suite IN LISTS ARGN)
    set_property(TARGET ${target} APPEND PROPERTY SOLVANE_SUITE_TIMEOUTS "${suite}=${seconds}")
  endforeach()
endfunction()

# The resource scripts name the manifest by absolute path, so windres finds
# it whatever directory it runs in.
set(SOLVANE_MANIFEST ${PROJECT_SOURCE_DIR}/cmake/manifest/windows10.manifest)
set(SOLVANE_MANIFEST_DIR ${CMAKE_BINARY_DIR}/manifest)
configure_file(${PROJECT_SOURCE_DIR}/cmake/manifest/exe_manifest.rc.in
               ${SOLVANE_MANIFEST_DIR}/exe_manifest.rc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/manifest/dll_manifest.rc.in
               ${SOLVANE_MANIFEST_DIR}/dll_manifest.rc @ONLY)

# Embeds the manifest that declares Windows 10 support; without it Windows
# and Wine report version 6.2 to the program.
function(solvane_embed_manifest target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_sources(${target} PRIVATE ${SOLVANE_MANIFEST_DIR}/exe_manifest.rc)
  elseif(type STREQUAL "SHARED_LIBRARY")
    target_sources(${target} PRIVATE ${SOLVANE_MANIFEST_DIR}/dll_manifest.rc)
  endif()
endfunction()

# Every linked image keeps its DWARF in NAME.debug beside it and only a debug
# link inside: Wine maps every section at each process start, so images that
# carry their debug information start several times slower, and Wine's
# dbghelp follows the link for the names and lines of stack traces.
set(solvane_split_debug
    " && ${CMAKE_OBJCOPY} --only-keep-debug <TARGET> <TARGET>.debug"
    " && ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=<TARGET>.debug <TARGET>")
string(JOIN "" solvane_split_debug ${solvane_split_debug})
foreach(lang C CXX)
  foreach(rule LINK_EXECUTABLE CREATE_SHARED_LIBRARY CREATE_SHARED_MODULE)
    string(APPEND CMAKE_${lang}_${rule} "${solvane_split_debug}")
  endforeach()
endforeach()

# Drops the debug information of the sources of the libraries named after
# `target` from its symbol file. For a probe that dies on purpose with a
# symbolized stack whose tests read the probe's own frames: Wine's dbghelp
# reads the whole symbol file for the first name, seconds of a loaded machine
# for the foundation's part. Those libraries' frames in that program's traces
# show without names.
function(solvane_drop_library_debug_info target)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(lists)
  foreach(library IN LISTS ARGN)
    set(source_list ${CMAKE_CURRENT_BINARY_DIR}/${target}_${library}_sources.txt)
    # Written when generating: the libraries may be defined after `target`.
    set(directory "$<TARGET_PROPERTY:${library},SOURCE_DIR>")
    set(sources "$<JOIN:$<TARGET_PROPERTY:${library},SOURCES>,\n>")
    file(GENERATE OUTPUT ${source_list} CONTENT "${directory}\n${sources}\n")
    list(APPEND lists ${source_list})
  endforeach()
  set(tool ${PROJECT_SOURCE_DIR}/tools/drop_debug_units.py)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${tool} ${CMAKE_OBJCOPY} $<TARGET_FILE:${target}>
            ${PROJECT_SOURCE_DIR} ${lists}
    VERBATIM)
  # The step runs with the link: a changed tool links again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${tool})
endfunction()

function(solvane_add_executable name)
  add_executable(${name} ${ARGN})
  solvane_embed_manifest(${name})
endfunction()

function(solvane_add_library name type)
  add_library(${name} ${type} ${ARGN})
  solvane_embed_manifest(${name})
endfunction()

# Adds one CTest test per GoogleTest suite of the test program `target`: all
# of a suite's tests run in one process. The suites are listed when CTest
# starts (see solvane_list_suites.cmake), after the build.
#   FILTER f       only the tests GoogleTest's filter f selects
#   TAG t          names this set apart when a program has several
#   PROPERTIES ... CTest properties for each suite's test
function(solvane_add_gtest_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FILTER;TAG" "PROPERTIES")
  # The program's own sources keep names and lines only (-g1): a symbolized
  # trace makes Wine's dbghelp read all of a program's DWARF, and test
  # sources carried three quarters of it (and a quarter of their compile
  # time); the libraries under test keep their full information.
  target_compile_options(${target} PRIVATE -g1)
  set(properties "TIMEOUT ${SOLVANE_TEST_TIMEOUT}")
  foreach(item IN LISTS arg_PROPERTIES)
    string(APPEND properties " \"${item}\"")
  endforeach()
  string(REPLACE "\"" "\\\"" properties "${properties}")
  set(stem ${CMAKE_CURRENT_BINARY_DIR}/${target}${arg_TAG}_suites)
  file(GENERATE OUTPUT ${stem}_include.cmake CONTENT
"set(SOLVANE_TARGET \"${target}\")
set(SOLVANE_PROGRAM \"$<TARGET_FILE:${target}>\")
set(SOLVANE_RUNNER \"${CMAKE_CROSSCOMPILING_EMULATOR}\")
set(SOLVANE_FILTER \"${arg_FILTER}\")
set(SOLVANE_PROPERTIES \"${properties}\")
set(SOLVANE_SUITES_FILE \"${stem}.cmake\")
set(SOLVANE_WORKING_DIRECTORY \"${CMAKE_CURRENT_BINARY_DIR}\")
set(SOLVANE_TIMEOUT ${SOLVANE_TEST_TIMEOUT})
set(SOLVANE_SUITE_TIMEOUTS \"$<TARGET_PROPERTY:${target},SOLVANE_SUITE_TIMEOUTS>\")
set(SOLVANE_INCLUDE_FILE \"${stem}_include.cmake\")
include(\"${PROJECT_SOURCE_DIR}/cmake/solvane_list_suites.cmake\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${stem}_include.cmake)
endfunction()

# A GoogleTest executable whose suites CTest runs one process each.
function(solvane_add_test_executable name)
  solvane_add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gmock)
  solvane_add_gtest_suites(${name})
endfunction()
