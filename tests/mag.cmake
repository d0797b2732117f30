# The MAG library through MMIO.
zv_add_gtest(test_mag SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_mag.cpp ${CMAKE_CURRENT_SOURCE_DIR}/test_mag_write.cpp)
