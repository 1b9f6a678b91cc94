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
  cmake_parse_arguments(ARG "PROCESS_PER_TEST" "PCH_FROM" "LIBS;PCH;EXCLUDE" ${ARGN})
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
  if(ARG_PROCESS_PER_TEST)
    # Tests that set process-wide state once per process (the Qt application's scale) each get
    # a process of their own; a test that hangs fails after five minutes.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "KESTRO_BUILD_DIR=${CMAKE_BINARY_DIR}" TIMEOUT 300)
  else()
    kestro_register_test_suites(${name})
  endif()
endfunction()

# CTest runs a test program once per GoogleTest suite (--gtest_filter=<suite>.*), found by listing
# the program's tests once it is linked. A program start costs far more under the sanitizers than
# most tests take, so a suite shares one; suites still run side by side, and a test that hangs
# fails its suite after the suite's time-out instead of holding up the whole run.
function(kestro_register_test_suites name)
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXECUTABLE=$<TARGET_FILE:${name}> -DTARGET=${name}
            -DOUTPUT=${ctest_file} -DBUILD_DIR=${CMAKE_BINARY_DIR}
            -P ${CMAKE_SOURCE_DIR}/cmake/GTestSuitesDiscover.cmake
    VERBATIM)
  # A program that is not built yet shows as one failing test instead of breaking CTest.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS [==[${ctest_file}]==])\n"
    "  include([==[${ctest_file}]==])\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
