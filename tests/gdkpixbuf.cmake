# The gdk-pixbuf loader through gdk-pixbuf's API: a loaders cache naming the
# built module and a MIME database with our types (gdk-pixbuf picks loaders
# by the content type shared-mime-info sniffs), both in the build tree.
find_program(ZV_UPDATE_MIME update-mime-database)
find_program(ZV_PIXBUF_THUMBNAILER gdk-pixbuf-thumbnailer)
if(TARGET pixbufloader-zarvel AND TARGET zvconv AND ZV_UPDATE_MIME AND ZV_PIXBUF_THUMBNAILER)
  set(zv_pixbuf_cache ${CMAKE_BINARY_DIR}/gdk-pixbuf/loaders.cache)
  set(zv_mime_dir ${CMAKE_BINARY_DIR}/share/mime)
  set(zv_preload_env)
  if(ZV_SANITIZE)
    set(zv_preload "LD_PRELOAD=${zv_libasan} ASAN_OPTIONS=detect_leaks=0 ")
    set(zv_preload_env "LD_PRELOAD=${zv_libasan}" "ASAN_OPTIONS=detect_leaks=0")
  endif()
  add_custom_command(OUTPUT ${zv_pixbuf_cache}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gdk-pixbuf
    COMMAND ${CMAKE_COMMAND} -E env ${zv_preload_env} sh -c "\"$0\" \"$1\" > \"$2\"" ${ZV_PIXBUF_QUERY_LOADERS} $<TARGET_FILE:pixbufloader-zarvel> ${zv_pixbuf_cache}
    DEPENDS pixbufloader-zarvel VERBATIM)
  add_custom_command(OUTPUT ${zv_mime_dir}/mime.cache
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/generated/zarvel-mime.xml ${zv_mime_dir}/packages/zarvel.xml
    # The tests' own search path, so that the tool has no note to print.
    COMMAND ${CMAKE_COMMAND} -E env XDG_DATA_DIRS=${CMAKE_BINARY_DIR}/share:/usr/share ${ZV_UPDATE_MIME} ${zv_mime_dir}
    DEPENDS ${CMAKE_BINARY_DIR}/generated/zarvel-mime.xml VERBATIM)
  add_custom_target(zv_pixbuf_test_data DEPENDS ${zv_pixbuf_cache} ${zv_mime_dir}/mime.cache)

  zv_add_gtest(test_gdkpixbuf SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_gdkpixbuf.cpp LIBS PkgConfig::GDKPIXBUF)
  add_dependencies(test_gdkpixbuf zv_pixbuf_test_data zvconv)
  target_compile_definitions(test_gdkpixbuf PRIVATE
    ZVCONV_PATH="$<TARGET_FILE:zvconv>" ZV_SAMPLES_DIR="${PROJECT_SOURCE_DIR}/samples"
    ZV_HOST_PRELOAD="${zv_preload}")
  set_tests_properties(test_gdkpixbuf PROPERTIES ENVIRONMENT
    "ZARVEL_IOPROC_PATH=${ZV_FORMAT_DIR};GDK_PIXBUF_MODULE_FILE=${zv_pixbuf_cache};XDG_DATA_DIRS=${CMAKE_BINARY_DIR}/share:/usr/share;ASAN_OPTIONS=detect_leaks=1")
endif()
