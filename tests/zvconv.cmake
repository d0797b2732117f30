# zvconv end to end: the built binary on a temporary folder.
if(TARGET zvconv AND TARGET mksamples)
  zv_add_gtest(test_zvconv SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_zvconv.cpp ${CMAKE_CURRENT_SOURCE_DIR}/support/picwriter.cpp)
  add_dependencies(test_zvconv zvconv mksamples zvtestpeek)
  target_compile_definitions(test_zvconv PRIVATE
    ZVCONV_PATH="$<TARGET_FILE:zvconv>"
    MKSAMPLES_PATH="$<TARGET_FILE:mksamples>"
    ZV_SAMPLES_DIR="${PROJECT_SOURCE_DIR}/samples"
    ZV_PEEK_MODULE_DIR="$<TARGET_FILE_DIR:zvtestpeek>"
    ZV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
  foreach(zv_test test_zvconv_batch test_zvconv_reasons)
    zv_add_gtest(${zv_test} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${zv_test}.cpp)
    add_dependencies(${zv_test} zvconv)
    target_compile_definitions(${zv_test} PRIVATE ZVCONV_PATH="$<TARGET_FILE:zvconv>"
      ZV_SAMPLES_DIR="${PROJECT_SOURCE_DIR}/samples" ZV_THUMBNAILER="${CMAKE_BINARY_DIR}/generated/zarvel.thumbnailer")
  endforeach()
  target_include_directories(test_zvconv_batch PRIVATE ${PROJECT_SOURCE_DIR}/tools) # the batch's admission rule
endif()

# The thumbnailer entry under tumblerd on a private session bus.
find_program(ZV_TUMBLERD tumblerd PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/tumbler-1 NO_DEFAULT_PATH)
find_program(ZV_DBUS_RUN_SESSION dbus-run-session)
find_program(ZV_GDBUS gdbus)
if(TARGET zvconv AND ZV_TUMBLERD AND ZV_DBUS_RUN_SESSION AND ZV_GDBUS AND NOT ZV_SANITIZE)
  add_test(NAME test_tumbler_thumbnails
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tumbler_thumbnails.sh $<TARGET_FILE_DIR:zvconv> ${PROJECT_SOURCE_DIR})
  set_tests_properties(test_tumbler_thumbnails PROPERTIES TIMEOUT 120)
endif()
