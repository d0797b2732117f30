# Robustness: writers and readers under storage faults, decoders against
# absurd sizes, decoding in many threads at once.
set(zv_robust_support support/robust_support.cpp support/picwriter.cpp)
zv_add_gtest(test_robust_faults SOURCES test_robust_faults.cpp ${zv_robust_support})
zv_add_gtest(test_robust_limits SOURCES test_robust_limits.cpp ${zv_robust_support})
zv_add_gtest(test_robust_threads SOURCES test_robust_threads.cpp ${zv_robust_support})
zv_add_gtest(test_robust_messages SOURCES test_robust_messages.cpp ${zv_robust_support})
foreach(t test_robust_faults test_robust_limits test_robust_threads test_robust_messages)
  target_compile_definitions(${t} PRIVATE ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endforeach()
find_package(Threads REQUIRED)
target_link_libraries(test_robust_threads PRIVATE Threads::Threads)
# The limit test measures the address space of forked children; the
# sanitizers reserve terabytes of it, so it runs in the plain build only.
if(ZV_SANITIZE)
  set_tests_properties(test_robust_limits PROPERTIES DISABLED TRUE)
endif()

# The writer, settings-file and container fuzz targets over their seeds and
# saved findings, under the normal build.
foreach(target writers profile containers)
  add_executable(fuzz_replay_${target} ${CMAKE_SOURCE_DIR}/fuzz/fuzz_${target}.cpp ${CMAKE_SOURCE_DIR}/fuzz/replay.cpp)
  target_link_libraries(fuzz_replay_${target} PRIVATE zvrt zvmmio)
  set_target_properties(fuzz_replay_${target} PROPERTIES BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")
  add_dependencies(fuzz_replay_${target} zvformats)
  # In a TMPDIR of its own, which must be empty again afterwards.
  add_test(NAME fuzz_replay_${target} COMMAND sh -c
    "d=$(mktemp -d) && TMPDIR=\"$d\" \"$0\" \"$1\" && rmdir \"$d\""
    $<TARGET_FILE:fuzz_replay_${target}> ${CMAKE_SOURCE_DIR}/fuzz/corpus-${target})
  set_tests_properties(fuzz_replay_${target} PROPERTIES
    ENVIRONMENT "ZARVEL_IOPROC_PATH=${ZV_FORMAT_DIR};ASAN_OPTIONS=detect_leaks=1"
    TIMEOUT 600)
endforeach()

# zvconv with a destination whose writes fail part-way.
if(TARGET zvconv)
  zv_add_gtest(test_robust_zvconv SOURCES test_robust_zvconv.cpp ${zv_robust_support})
  add_dependencies(test_robust_zvconv zvconv)
  target_compile_definitions(test_robust_zvconv PRIVATE
    ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZVCONV_PATH="$<TARGET_FILE:zvconv>")
endif()

# Built on demand only: the thread-sanitizer step runs it and expects a report.
add_executable(tsan_canary EXCLUDE_FROM_ALL tsan_canary.cpp)
target_link_libraries(tsan_canary PRIVATE Threads::Threads)

# Damaged pictures read with and without the salvage request.
zv_add_gtest(test_robust_salvage SOURCES test_robust_salvage.cpp ${zv_robust_support}
  support/pic2_fixtures.cpp support/pic2_reference.cpp)
target_compile_definitions(test_robust_salvage PRIVATE ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(test_robust_salvage PRIVATE ${CMAKE_DL_LIBS})
