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

# Under parallel load Wine sometimes holds a process for minutes at exit after
# its work is done. Such a run is cut off here and started again by
# tools/test.sh; the slowest honest test, and the listing of a program's
# tests, take well under it.
set(SOLVANE_TEST_TIMEOUT 150)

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

function(solvane_add_executable name)
  add_executable(${name} ${ARGN})
  solvane_embed_manifest(${name})
endfunction()

function(solvane_add_library name type)
  add_library(${name} ${type} ${ARGN})
  solvane_embed_manifest(${name})
endfunction()

# A GoogleTest executable whose tests CTest lists one by one.
function(solvane_add_test_executable name)
  solvane_add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gmock)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${SOLVANE_TEST_TIMEOUT}
                       PROPERTIES TIMEOUT ${SOLVANE_TEST_TIMEOUT})
endfunction()
