# Build speed: lld links several times faster than the default linker, and ccache serves
# unchanged files from its cache, also to a fresh clone in another folder (paths are taken
# relative to the source tree; precompiled headers need the sloppiness below).
find_program(KESTRO_LLD ld.lld)
if(KESTRO_LLD)
  add_link_options(-fuse-ld=lld)
endif()

find_program(KESTRO_CCACHE ccache)
if(KESTRO_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_NOHASHDIR=1 ${KESTRO_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
endif()

# Optimised programs keep only the code and data they reach: every function and object gets a
# section of its own, and the linker drops the sections nothing refers to.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT KESTRO_FUZZ)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
endif()

# Static libraries are thin archives: they name their objects instead of holding a second copy of
# them, which halves what a sanitizer build of the libraries takes on disk and makes archiving
# nearly free.
foreach(language C CXX)
  set(CMAKE_${language}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${language}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()
