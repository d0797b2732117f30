# PIC2 decode and encode (P2SS, P2SF) of large pictures through MMIO.
zv_add_bench(bench_pic2 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_pic2.cpp)
