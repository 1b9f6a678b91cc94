add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# A unity build includes each source into a generated file, so GCC no longer sees a source's
# anonymous-namespace types as the main file's own and warns when a template uses them.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-subobject-linkage)
endif()
# GCC 12 reports the allocation and release of every inlined coroutine frame as a mismatched
# new/delete: a known false positive of GCC 12 with coroutines. Only that one warning is turned
# off, and only for that compiler.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
endif()
# GCC before 14 also warns when a designated initializer leaves members to their defaults, which is
# the intended use of designated initializers; the check stays on for other compilers.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 14)
  add_compile_options(-Wno-missing-field-initializers)
endif()
# Warnings as errors, for a build that must stay free of them.
option(KESTRO_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
if(KESTRO_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()
