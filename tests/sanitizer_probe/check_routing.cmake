# Runs the probe's faults and checks that each one stopped it with the
# sanitizers' exit code and left a report in REPORTS, and that the suppressed
# library case ran through. The probe's reports then move to REPORTS/probe,
# out of what the sanitizer_reports entry counts.
set(failures "")
foreach(kind undefined address)
  file(GLOB before "${REPORTS}/report*.sanitizer_probe.*")
  execute_process(COMMAND "${PROBE}" ${kind} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(GLOB after "${REPORTS}/report*.sanitizer_probe.*")
  list(REMOVE_ITEM after ${before})
  if(NOT status EQUAL 23)
    string(APPEND failures "${kind}: exit status ${status}, not 23; standard error:\n${err}\n")
  endif()
  if(NOT after)
    string(APPEND failures "${kind}: no report in ${REPORTS}; standard error:\n${err}\n")
  endif()
endforeach()

execute_process(COMMAND "${PROBE}" shared-release RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out STREQUAL "released\n")
  string(APPEND failures "shared-release: exit status ${status}, output \"${out}\"; standard error:\n${err}\n")
endif()

file(GLOB ours "${REPORTS}/report*.sanitizer_probe.*")
foreach(r IN LISTS ours)
  file(READ "${r}" text)
  if(text MATCHES "_Sp_counted_base")
    string(APPEND failures "a report for the suppressed case:\n${text}\n")
  endif()
  get_filename_component(name "${r}" NAME)
  file(MAKE_DIRECTORY "${REPORTS}/probe")
  file(RENAME "${r}" "${REPORTS}/probe/${name}")
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
