# MAG decode and encode of large pictures through MMIO.
zv_add_bench(bench_mag SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_mag.cpp)
