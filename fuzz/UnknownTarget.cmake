# Runs the replay program with a target name no harness has, over a real corpus: it must fail,
# say why on stderr, and replay nothing.
execute_process(COMMAND ${PROGRAM} no_such_target ${CMAKE_CURRENT_LIST_DIR}/json_value/corpus
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
if(result EQUAL 0 OR output MATCHES "replayed" OR NOT error MATCHES "no fuzz target is named no_such_target")
  message(FATAL_ERROR "fuzz_replay with an unknown target: exit ${result}\n${output}${error}")
endif()
