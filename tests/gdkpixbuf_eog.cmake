# Once in a real viewer: Eye of GNOME under Xvfb shows the MAG sample
# through the gdk-pixbuf loader. Registered only when eog, xvfb-run and xwd
# are installed.
find_program(ZV_EOG eog)
find_program(ZV_XVFB_RUN xvfb-run)
find_program(ZV_XWD xwd)
if(TARGET test_gdkpixbuf AND TARGET _zarvel AND ZV_EOG AND ZV_XVFB_RUN AND ZV_XWD AND NOT ZV_SANITIZE)
  add_test(NAME test_eog_screenshot
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/eog_screenshot.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR}/samples
      ${CMAKE_BINARY_DIR}/screenshots)
  set_tests_properties(test_eog_screenshot PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
endif()
