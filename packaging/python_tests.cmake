# hidcard_python_test(NAME MODULE [ENVIRONMENT VAR=VALUE...]): one unittest
# module of the calling directory, run by CTest with the binding of the
# source tree, the build tree's library and programs, and the shared
# fixtures of tests/python.  Python cannot load a library built with a
# sanitizer runtime, so sanitizer builds leave these tests out.
function(hidcard_python_test name module)
  cmake_parse_arguments(T "" "" "ENVIRONMENT" ${ARGN})
  find_package(Python3 COMPONENTS Interpreter QUIET)
  if(NOT Python3_FOUND OR NOT HIDCARD_SANITIZE STREQUAL "" OR NOT TARGET hidcardsim)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} -m unittest -v ${module}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 240 ENVIRONMENT
    "PYTHONPATH=${PROJECT_SOURCE_DIR}/python:${PROJECT_SOURCE_DIR}/tests/python;PYTHONDONTWRITEBYTECODE=1;HIDCARD_BIN_DIR=${PROJECT_BINARY_DIR}/bin;HIDCARD_SOURCE_DIR=${PROJECT_SOURCE_DIR};HIDCARD_TEST_LIBRARY=$<TARGET_SONAME_FILE:hidcard>;${T_ENVIRONMENT}")
endfunction()
