# The Qt plug-in through QImageReader/QImageWriter, on the build tree's
# QT_PLUGIN_PATH with the offscreen platform.
if(TARGET zarvel_qt AND TARGET zvconv)
  find_package(Qt6 QUIET COMPONENTS Gui)
  zv_add_gtest(test_qt SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_qt.cpp LIBS Qt6::Gui)
  add_dependencies(test_qt zarvel_qt zvconv)
  target_compile_definitions(test_qt PRIVATE
    ZVCONV_PATH="$<TARGET_FILE:zvconv>" ZV_SAMPLES_DIR="${PROJECT_SOURCE_DIR}/samples")
  set_tests_properties(test_qt PROPERTIES ENVIRONMENT
    "ZARVEL_IOPROC_PATH=${ZV_FORMAT_DIR};QT_PLUGIN_PATH=${ZV_QT_PLUGIN_DIR};QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=1")
endif()
# examples/qtinfo: what a plain Qt program makes of each sample.
if(TARGET zarvel_qt)
  add_test(NAME example_qtinfo COMMAND $<TARGET_FILE:qtinfo> ${PROJECT_SOURCE_DIR}/samples/testcard-mag.mag
    ${PROJECT_SOURCE_DIR}/samples/testcard-pic2.p2)
  set_tests_properties(example_qtinfo PROPERTIES PASS_REGULAR_EXPRESSION "testcard-mag.mag: mag 640x400 indexed\n.*testcard-pic2.p2: p2 640x400 rgb"
    ENVIRONMENT "ZARVEL_IOPROC_PATH=${ZV_FORMAT_DIR};QT_PLUGIN_PATH=${ZV_QT_PLUGIN_DIR};QT_QPA_PLATFORM=offscreen")
endif()
