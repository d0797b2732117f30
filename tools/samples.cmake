# mksamples draws the bundled test card; `update-samples` rewrites the
# committed samples/testcard.mki from it.
add_executable(mksamples ${CMAKE_CURRENT_SOURCE_DIR}/mksamples.cpp)
target_link_libraries(mksamples PRIVATE zvmmio)
add_custom_target(update-samples
  COMMAND mksamples ${PROJECT_SOURCE_DIR}/samples
  COMMENT "Writing samples/testcard.mki")
