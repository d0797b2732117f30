# ZVPNG through MMIO. libpng makes the fixtures; the fault storage of the
# frame's tests stands in for a failing destination.
find_package(PNG REQUIRED)
zv_add_gtest(test_png
  SOURCES test_png.cpp support/testformat_storage.cpp
  LIBS PNG::PNG)
target_compile_definitions(test_png PRIVATE ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
