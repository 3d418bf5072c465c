# One static library per source folder, plus one test binary made of the
# folder's *_test.cpp files. New files are picked up without editing CMake.
function(lumaris_package target dir)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(sources "")
  set(tests "")
  foreach(f IN LISTS all_sources)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests "${f}")
    else()
      list(APPEND sources "${f}")
    endif()
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/agent/src)
    target_link_libraries(${target} PUBLIC ${P_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/agent/src)
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()
  if(tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS} testsupport GTest::gtest_main GTest::gmock)
    add_test(NAME ${target} COMMAND ${target}_test)
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "LUMARIS_BUILD_DIR=${PROJECT_BINARY_DIR}" TIMEOUT 600)
  endif()
endfunction()

# Warnings for every target defined after this file is included; never
# errors, so a new compiler's opinion does not stop a build. g++ 12 counts a
# member left out of a designated initializer as missing, though it takes its
# default as intended; our option structs are filled that way.
add_compile_options(-Wall -Wextra -Wshadow -Wno-missing-field-initializers)
