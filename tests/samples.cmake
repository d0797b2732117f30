# mkpicsample writes the PIC sample from the MAKI test card with the test
# fixture writer (the project has no PIC writer of its own).
add_executable(mkpicsample support/mkpicsample.cpp support/picwriter.cpp)
target_include_directories(mkpicsample PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(mkpicsample PRIVATE zvmmio zvrt)
set_target_properties(mkpicsample PROPERTIES BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")
