# ZVJPEG through MMIO; libjpeg makes the fixtures and is the reference.
find_package(JPEG REQUIRED)
zv_add_gtest(test_jpeg SOURCES test_jpeg.cpp LIBS JPEG::JPEG)
