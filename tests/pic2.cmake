# The PIC2 library: reading, writing and settings, over "MEM " files.
zv_add_gtest(test_pic2 SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/test_pic2_read.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/test_pic2_blocks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/test_pic2_streams.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/test_pic2_damaged.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/test_pic2_write.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/test_pic2_write_blocks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/pic2_fixtures.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/pic2_reference.cpp)
target_include_directories(test_pic2 PRIVATE ${CMAKE_SOURCE_DIR}/pic2)
target_link_libraries(test_pic2 PRIVATE ${CMAKE_DL_LIBS})
