# The installed layout, used as a user would (not under sanitizers: the
# example is compiled without them).
if(NOT ZV_SANITIZE)
  add_test(NAME install_layout
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(install_layout PROPERTIES TIMEOUT 300)
endif()
