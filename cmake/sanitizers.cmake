# ASan + UBSan build (scripts/test.sh turns it on for its Debug tree). Every
# target is instrumented, and every program linked here carries its run-time
# options itself (sanitizers/sanitizer_options.cpp.in), so the children that
# tests start (the agent, the desktop app, the stand-ins) run with the same
# options and leak suppressions even when a test or the agent hands them a
# clean environment. ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS set by hand
# still add to or override them.
#
# A test program reports on its standard error, which CTest shows. The
# programs that tests start write their reports to sanitizer-reports/ in the
# build folder instead: their standard error is often a pipe that a test
# reads or drops, and a leak found as a child exits changes nothing a test
# looks at. The CTest entry "sanitizer_reports" runs after every other one and
# fails while that folder holds a report.
option(LUMARIS_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(LUMARIS_SANITIZE)
  set(lumaris_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  add_compile_options(${lumaris_sanitizer_flags})
  add_link_options(${lumaris_sanitizer_flags})
  # The run-times write there but do not make the folder.
  set(lumaris_sanitizer_reports ${PROJECT_BINARY_DIR}/sanitizer-reports)
  file(MAKE_DIRECTORY ${lumaris_sanitizer_reports})
  set(lumaris_lsan_suppressions ${PROJECT_SOURCE_DIR}/cmake/sanitizers/lsan.supp)
  set(lumaris_ubsan_suppressions ${PROJECT_SOURCE_DIR}/cmake/sanitizers/ubsan.supp)
  set(lumaris_sanitizer_log "")
  set(lumaris_ubsan_report_path "")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/sanitizers/sanitizer_options.cpp.in
                 ${PROJECT_BINARY_DIR}/sanitizer_options_tests.cpp @ONLY)
  set(lumaris_sanitizer_log ":log_path=${lumaris_sanitizer_reports}/report:log_exe_name=1")
  # UBSan's own report file (see sanitizer_options.cpp.in); "report" begins
  # its name too, so the check below finds it.
  set(lumaris_ubsan_report_path "${lumaris_sanitizer_reports}/report-ubsan")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/sanitizers/sanitizer_options.cpp.in
                 ${PROJECT_BINARY_DIR}/sanitizer_options_children.cpp @ONLY)
endif()

# Gives every executable defined under `dir` the built-in run-time options:
# test programs (*_test, fuzz_*) report on standard error, the others into
# the reports folder.
function(lumaris_sanitizer_options_under dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(kind ${t} TYPE)
    if(NOT kind STREQUAL "EXECUTABLE")
      continue()
    endif()
    # The GTK programs unwind every allocation in full: GLib and the libraries
    # under it have no frame pointers, so a fast stack ends in g_malloc and
    # would neither show our caller nor let a suppression name the place.
    get_target_property(libs ${t} LINK_LIBRARIES)
    if("desktop_shell" IN_LIST libs)
      target_compile_definitions(${t} PRIVATE LUMARIS_SANITIZER_FULL_STACKS)
    endif()
    # The units of a test binary are test code: ASan still guards them, but
    # UBSan's checks there would only watch the tests' own arithmetic (the
    # code under test is checked where its library is compiled) and cost half
    # again the compile time of the tree's largest units.
    if(t MATCHES "_test$")
      target_compile_options(${t} PRIVATE -fno-sanitize=undefined)
    endif()
    if(t MATCHES "_test$" OR t MATCHES "^fuzz_")
      target_sources(${t} PRIVATE ${PROJECT_BINARY_DIR}/sanitizer_options_tests.cpp)
    else()
      target_sources(${t} PRIVATE ${PROJECT_BINARY_DIR}/sanitizer_options_children.cpp)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    lumaris_sanitizer_options_under(${sub})
  endforeach()
endfunction()

function(lumaris_tests_under dir out)
  get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    lumaris_tests_under(${sub} more)
    list(APPEND tests ${more})
  endforeach()
  set(${out} ${tests} PARENT_SCOPE)
endfunction()

# Called once at the end of the top-level CMakeLists.txt, when every target
# and test is defined.
function(lumaris_sanitizer_finish)
  if(NOT LUMARIS_SANITIZE)
    return()
  endif()
  lumaris_sanitizer_options_under(${PROJECT_SOURCE_DIR})
  lumaris_tests_under(${PROJECT_SOURCE_DIR} tests)
  add_test(NAME sanitizer_reports
           COMMAND ${CMAKE_COMMAND} -DREPORTS=${lumaris_sanitizer_reports}
                   -P ${PROJECT_SOURCE_DIR}/cmake/sanitizers/check_reports.cmake)
  set_tests_properties(sanitizer_reports PROPERTIES DEPENDS "${tests}" TIMEOUT 60)
endfunction()
