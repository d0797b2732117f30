# PIC decode through MMIO.
zv_add_bench(bench_pic
  SOURCES bench_pic.cpp ${CMAKE_SOURCE_DIR}/tests/support/picwriter.cpp)
