zv_add_gtest(test_runtime SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/test_runtime_stream.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/test_runtime_profile.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/test_runtime_palette.cpp)
