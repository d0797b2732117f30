# The Python module and the Pillow plug-in, tested with pytest through
# Python's own API: the build tree on PYTHONPATH, zvconv as the reference.
if(TARGET _zarvel AND TARGET zvconv)
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import pytest, numpy, PIL"
    RESULT_VARIABLE zv_pytest_missing OUTPUT_QUIET ERROR_QUIET)
  if(zv_pytest_missing)
    message(STATUS "zarvel: Python tests off (needs python3-pytest, python3-numpy, python3-pil)")
  else()
    add_test(NAME test_python
      COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${PROJECT_SOURCE_DIR}/python/tests)
    zv_host_test_environment(test_python "PYTHONPATH=${ZV_PYTHON_DIR}")
  endif()
endif()
