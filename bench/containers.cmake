# Pictures inside a disk image and an archive: listing, and decoding every
# picture inside against the same files outside (fixtures made with mtools
# and lha).
zv_add_bench(bench_containers
  SOURCES bench_containers.cpp ${CMAKE_SOURCE_DIR}/tests/support/container_fixtures.cpp LIBS zvpicture)
target_compile_definitions(bench_containers PRIVATE ZV_SAMPLES_DIR="${PROJECT_SOURCE_DIR}/samples")
