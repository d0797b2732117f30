# zvconv end to end: the built binary on a temporary folder.
if(TARGET zvconv AND TARGET mksamples)
  zv_add_gtest(test_zvconv SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_zvconv.cpp)
  add_dependencies(test_zvconv zvconv mksamples)
  target_compile_definitions(test_zvconv PRIVATE
    ZVCONV_PATH="$<TARGET_FILE:zvconv>"
    MKSAMPLES_PATH="$<TARGET_FILE:mksamples>"
    ZV_SAMPLES_DIR="${PROJECT_SOURCE_DIR}/samples"
    ZV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
endif()
