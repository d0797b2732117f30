zv_add_gtest(test_runtime SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/test_runtime_stream.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/test_runtime_profile.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/test_runtime_palette.cpp)

# zvset end to end, over a module that exports only a key table and over
# whatever format libraries are installed.
add_library(zvtestkeys MODULE ${CMAKE_CURRENT_SOURCE_DIR}/test_zvset_module.cpp)
set_target_properties(zvtestkeys PROPERTIES PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/zvtest-keys
  CXX_VISIBILITY_PRESET hidden)
target_link_libraries(zvtestkeys PRIVATE zvrt)

zv_add_gtest(test_zvset SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_zvset.cpp)
add_dependencies(test_zvset zvset zvtestkeys)
target_compile_definitions(test_zvset PRIVATE
  ZVSET_PATH="$<TARGET_FILE:zvset>"
  ZV_TEST_KEYS_DIR="${CMAKE_BINARY_DIR}/lib/zvtest-keys"
  ZV_FORMAT_DIR="${ZV_FORMAT_DIR}")
