find_package(JPEG REQUIRED)
zv_add_bench(bench_jpeg SOURCES bench_jpeg.cpp LIBS JPEG::JPEG)
