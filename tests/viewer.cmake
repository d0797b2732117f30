# zvview, the viewer: its picture model, saving and limits as a unit test;
# the program itself on a virtual X display, its keys sent with xdotool and
# its screen read with xwd (registered when those are installed).
if(NOT TARGET zvview)
  return()
endif()
zv_add_gtest(test_zvview SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_zvview.cpp LIBS zvview_core zvpicture)
target_compile_definitions(test_zvview PRIVATE ZV_SAMPLES_DIR="${PROJECT_SOURCE_DIR}/samples"
  ZV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")

find_program(ZV_XVFB_RUN xvfb-run)
find_program(ZV_XWD xwd)
find_program(ZV_XDOTOOL xdotool)
if(TARGET _zarvel AND ZV_XVFB_RUN AND ZV_XWD AND ZV_XDOTOOL AND NOT ZV_SANITIZE)
  add_test(NAME test_zvview_screen
    COMMAND ${ZV_XVFB_RUN} -a -s "-screen 0 1280x1024x24" /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/viewer_test.py
      $<TARGET_FILE:zvview> $<TARGET_FILE:zvconv> ${PROJECT_SOURCE_DIR}/samples)
  set_tests_properties(test_zvview_screen PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE ENVIRONMENT
    "ZARVEL_IOPROC_PATH=${ZV_FORMAT_DIR};PYTHONPATH=${CMAKE_BINARY_DIR}/python;QT_QPA_PLATFORM=xcb;NO_AT_BRIDGE=1")
endif()
