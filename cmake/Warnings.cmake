add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# A unity build includes each source into a generated file, so GCC no longer sees a source's
# anonymous-namespace types as the main file's own and warns when a template uses them.
if(CMAKE_UNITY_BUILD)
  add_compile_options(-Wno-subobject-linkage)
endif()
