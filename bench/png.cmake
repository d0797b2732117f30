# ZVPNG over MMIO against libpng alone on the same bytes.
find_package(PNG REQUIRED)
zv_add_bench(bench_png SOURCES bench_png.cpp LIBS PNG::PNG)
