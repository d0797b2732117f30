# 640 x 400 pictures one after another through MMIO, and the sparse stretched PIC.
zv_add_bench(bench_ordinary
  SOURCES bench_ordinary.cpp ${CMAKE_SOURCE_DIR}/tests/support/picwriter.cpp)
