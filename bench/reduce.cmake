# Colour reduction (the tools library) beside libimagequant alone, and the
# MAG encode after it.
if(TARGET zvreduce)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ZV_BENCH_IMAGEQUANT REQUIRED IMPORTED_TARGET imagequant)
  zv_add_bench(bench_reduce SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_reduce.cpp
    LIBS zvreduce PkgConfig::ZV_BENCH_IMAGEQUANT)
endif()

# Qt's MAG write, which reduces the colours through the plug-in.
if(TARGET zarvel_qt)
  find_package(Qt6 QUIET COMPONENTS Gui)
  add_executable(qt_mag_write ${CMAKE_CURRENT_SOURCE_DIR}/qt_mag_write.cpp)
  target_link_libraries(qt_mag_write PRIVATE Qt6::Gui zvrt)
  add_dependencies(qt_mag_write zarvel_qt zvformats)
endif()
