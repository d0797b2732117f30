# The WebAssembly page in headless Chromium, against zvconv's pixels; the
# screenshot of the page with the samples dropped is left in the build tree.
if(TARGET zvconv AND NOT ZV_SANITIZE)
  find_package(Python3 COMPONENTS Interpreter)
  add_test(NAME test_web
    COMMAND ${PROJECT_SOURCE_DIR}/tests/web_test.sh ${PROJECT_SOURCE_DIR} $<TARGET_FILE:zvconv>
      ${CMAKE_BINARY_DIR}/web-screenshot.png ${Python3_EXECUTABLE})
  zv_host_test_environment(test_web)
  set_tests_properties(test_web PROPERTIES SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
endif()
