# The picture library's layout conversions.
zv_add_bench(bench_picture SOURCES bench_picture.cpp LIBS zvpicture)
