# The installed layout, used as a user would (not under sanitizers: the
# example is compiled without them).
if(NOT ZV_SANITIZE)
  add_test(NAME install_layout
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(install_layout PROPERTIES TIMEOUT 300)
endif()

# The pip wheel in fresh venvs; a build of its own under wheel/.
find_program(ZV_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT ZV_SANITIZE AND TARGET _zarvel AND ZV_SYSTEM_PYTHON)
  execute_process(COMMAND ${ZV_SYSTEM_PYTHON} -c "import build, venv, setuptools, wheel, numpy, PIL"
    RESULT_VARIABLE zv_wheel_missing OUTPUT_QUIET ERROR_QUIET)
  if(zv_wheel_missing)
    message(STATUS "zarvel: wheel test off (needs python3-build, python3-venv, python3-numpy, python3-pil)")
  else()
    add_test(NAME wheel_venv COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/wheel_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
    set_tests_properties(wheel_venv PROPERTIES TIMEOUT 600)
  endif()
endif()
