# Run by cmake --install after the files are in place. The shared MIME
# database is refreshed only when installing into the live system (no
# DESTDIR, prefix /usr or /usr/local); otherwise the command is printed.
set(zv_mime "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${ZV_DATADIR}/mime")
find_program(zv_update_mime update-mime-database)
set(zv_live FALSE)
if("$ENV{DESTDIR}" STREQUAL "" AND (CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local"))
  set(zv_live TRUE)
endif()
if(zv_live AND zv_update_mime)
  execute_process(COMMAND ${zv_update_mime} ${zv_mime})
else()
  message(STATUS "To let file managers know the picture types, run: update-mime-database ${zv_mime}")
endif()
