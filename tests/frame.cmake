# The IOProc frame (through the test-only format), the MAKI library, and the
# replay of the fuzz corpus.
zv_add_gtest(test_frame
  SOURCES test_frame.cpp support/testformat.cpp support/testformat_storage.cpp
  LIBS zvframe)
zv_add_gtest(test_maki
  SOURCES test_maki.cpp support/testformat.cpp support/testformat_storage.cpp
  LIBS zvframe)

# The fuzz target's function over every file of fuzz/corpus, under the normal build.
add_executable(fuzz_replay ${CMAKE_SOURCE_DIR}/fuzz/fuzz_formats.cpp ${CMAKE_SOURCE_DIR}/fuzz/replay.cpp)
target_link_libraries(fuzz_replay PRIVATE zvrt zvmmio)
set_target_properties(fuzz_replay PROPERTIES BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")
add_dependencies(fuzz_replay zvformats)
add_test(NAME fuzz_replay COMMAND fuzz_replay ${CMAKE_SOURCE_DIR}/fuzz/corpus)
set_tests_properties(fuzz_replay PROPERTIES
  ENVIRONMENT "ZARVEL_IOPROC_PATH=${ZV_FORMAT_DIR};ASAN_OPTIONS=detect_leaks=1"
  TIMEOUT 600)

# The heap reserve, with the default, a small one and none (each process
# reads ZARVEL_HEAP_RESERVE once).
zv_add_gtest(test_heap
  SOURCES test_heap.cpp support/picwriter.cpp)
add_test(NAME test_heap_no_reserve COMMAND test_heap)
set_tests_properties(test_heap_no_reserve PROPERTIES
  ENVIRONMENT "ZARVEL_IOPROC_PATH=${ZV_FORMAT_DIR};ASAN_OPTIONS=detect_leaks=1;ZARVEL_HEAP_RESERVE=0"
  TIMEOUT 600)
add_test(NAME test_heap_small_reserve COMMAND test_heap)
set_tests_properties(test_heap_small_reserve PROPERTIES
  ENVIRONMENT "ZARVEL_IOPROC_PATH=${ZV_FORMAT_DIR};ASAN_OPTIONS=detect_leaks=1;ZARVEL_HEAP_RESERVE=16777216"
  TIMEOUT 600)

# The read path of every format library: the header peek against OPEN, and
# files by name against the same bytes in memory, on the samples and the corpus.
zv_add_gtest(test_readpath
  SOURCES test_readpath.cpp support/picwriter.cpp)
target_compile_definitions(test_readpath PRIVATE ZV_SAMPLES_DIR="${PROJECT_SOURCE_DIR}/samples"
  ZV_CORPUS_DIR="${PROJECT_SOURCE_DIR}/fuzz/corpus")
