# cmake -DRUNNER=... -DPROGRAM=... -P expect_crash.cmake
# Passes when PROGRAM, run through RUNNER, started, crashed and exited with a
# failure.
execute_process(COMMAND ${RUNNER} ${PROGRAM}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
message("exit: ${result}\nstdout: ${output}\nstderr: ${errors}")
if(NOT output MATCHES "writing through a null pointer")
  message(FATAL_ERROR "the crashing program did not run")
endif()
if(output MATCHES "still running")
  message(FATAL_ERROR "the write through a null pointer did not crash")
endif()
if(result EQUAL 0)
  message(FATAL_ERROR "a crashed program exited 0: a crashing test would pass")
endif()
