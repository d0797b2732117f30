zv_add_bench(bench_maki SOURCES bench_maki.cpp)
