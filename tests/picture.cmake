# The picture library (picture/): header first, limits, one decode, fitting.
zv_add_gtest(test_picture SOURCES test_picture.cpp support/peekformat.cpp LIBS zvpicture)

# The same test format as a loadable module that answers the header message
# and refuses every decoding OPEN, for the tools' header-only tests.
add_library(zvtestpeek MODULE support/peekformat.cpp)
target_compile_definitions(zvtestpeek PRIVATE ZV_PEEK_ONLY)
target_include_directories(zvtestpeek PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(zvtestpeek PRIVATE zvpicture)
set_target_properties(zvtestpeek PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/peekmodule
  BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")

# The library's texts, option ranges and write failures, as a host meets them.
zv_add_gtest(test_picture_writes SOURCES test_picture_writes.cpp LIBS zvpicture)
