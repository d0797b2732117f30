# The fixed cost of small pictures: identification, OPEN, READ, CLOSE.
zv_add_bench(bench_small
  SOURCES bench_small.cpp ${CMAKE_SOURCE_DIR}/tests/support/picwriter.cpp)
