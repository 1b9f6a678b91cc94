if(KESTRO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  # Clang's function-type check (which GCC does not have) misfires on coroutine frames.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fno-sanitize=function)
  endif()
  add_link_options(-fsanitize=address,undefined)
  # The sanitizer build links its programs at fixed addresses. Every check of the undefined
  # behaviour sanitizer has a data record that points at its source location and types; as a
  # position-independent program, kestro carried about 15 million relocations for them, which
  # every start of a test program, of kestro or of a simulator applied first (seconds each).
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
# Fuzzing: everything instrumented for libFuzzer's coverage, with the same sanitizers. Clang 14's
# function-type check misfires on coroutine frames, so it stays off.
if(KESTRO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
