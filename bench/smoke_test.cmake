# Runs the whole benchmark once on tiny inputs: every operation, the memory
# probes and the report must work. Nothing here looks at a time.
#   cmake -DGENERATOR=... -DBENCH=... -DWORK_DIR=... [-DEXTRA=...] -P smoke_test.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND "${GENERATOR}" "${WORK_DIR}/inputs" --small RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the generator failed: ${status}")
endif()
separate_arguments(extra UNIX_COMMAND "${EXTRA}")
execute_process(
  COMMAND "${BENCH}" "--generated=${WORK_DIR}/inputs" "--scratch=${WORK_DIR}/scratch"
          --benchmark_min_time=0.001 --cold-samples=1 ${extra}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the benchmark failed: ${status}\n${output}\n${errors}")
endif()
foreach(expected "\\| generated JPEG 48 MP" "\\| exif_strip mode 1 \\|" "\\| memory \\| a call takes" "CPU cache flushed")
  if(NOT output MATCHES "${expected}")
    message(FATAL_ERROR "the report lacks ${expected}:\n${output}")
  endif()
endforeach()
# A dash in a row of the time or ratio table is an operation that failed.
if(output MATCHES "\n\\| generated [^\n]*–")
  message(FATAL_ERROR "an operation failed:\n${output}\n${errors}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
