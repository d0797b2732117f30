# Peak memory of each format's decode and encode against its bitmap (a plain
# program printing a table; not a Google Benchmark run).
zv_add_bench(peak_memory
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/peak_memory.cpp ${CMAKE_SOURCE_DIR}/tests/support/picwriter.cpp)
