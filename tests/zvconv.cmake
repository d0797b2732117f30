# zvconv end to end: the built binary on a temporary folder.
if(TARGET zvconv AND TARGET mksamples)
  zv_add_gtest(test_zvconv SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_zvconv.cpp)
  add_dependencies(test_zvconv zvconv mksamples zvtestpeek)
  target_compile_definitions(test_zvconv PRIVATE
    ZVCONV_PATH="$<TARGET_FILE:zvconv>"
    MKSAMPLES_PATH="$<TARGET_FILE:mksamples>"
    ZV_SAMPLES_DIR="${PROJECT_SOURCE_DIR}/samples"
    ZV_PEEK_MODULE_DIR="$<TARGET_FILE_DIR:zvtestpeek>")
endif()
