# Precompiled headers: either a list of headers of the target's own (PCH), or the precompiled
# header of another target built with the same flags (PCH_FROM), so that one is made only once.
function(kestro_precompile name)
  cmake_parse_arguments(ARG "" "PCH_FROM" "PCH" ${ARGN})
  if(ARG_PCH_FROM)
    target_precompile_headers(${name} REUSE_FROM ${ARG_PCH_FROM})
  elseif(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()
endfunction()

# One static library per folder of src/, its sources found by glob so that adding a file
# needs no edit here. A folder without sources yet becomes an interface library. Subfolders named
# in EXCLUDE belong to libraries of their own.
function(kestro_library name dir)
  cmake_parse_arguments(ARG "" "PCH_FROM" "DEPS;PCH;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "/src/${dir}/${excluded}/")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    kestro_precompile(${name} PCH ${ARG_PCH} PCH_FROM ${ARG_PCH_FROM})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# One GoogleTest executable per library, from tests/<dir>/*.cpp, registered with CTest.
function(kestro_tests name dir)
  cmake_parse_arguments(ARG "" "PCH_FROM" "LIBS;PCH;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "/tests/${dir}/${excluded}/")
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kestro_test_support GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  kestro_precompile(${name} PCH ${ARG_PCH} PCH_FROM ${ARG_PCH_FROM})
  # A test that hangs fails after five minutes instead of holding up the whole run.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "KESTRO_BUILD_DIR=${CMAKE_BINARY_DIR}" TIMEOUT 300)
endfunction()
