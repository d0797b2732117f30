# Colour reduction (the tools library) and the MAG encode after it.
if(TARGET zvreduce)
  zv_add_bench(bench_reduce SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_reduce.cpp LIBS zvreduce)
endif()
