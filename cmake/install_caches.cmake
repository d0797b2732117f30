# Run by cmake --install after the files are in place. The prefix's shared
# MIME database is refreshed (gdk-pixbuf picks loaders by the content type it
# sniffs); with DESTDIR (a staged or packaged install) only the command to
# run on the target system is printed.
set(zv_mime "${CMAKE_INSTALL_PREFIX}/${ZV_DATADIR}/mime")
find_program(zv_update_mime update-mime-database)
if(NOT "$ENV{DESTDIR}" STREQUAL "" OR NOT zv_update_mime)
  message(STATUS "To let file managers know the picture types, run: update-mime-database ${zv_mime}")
else()
  execute_process(COMMAND ${zv_update_mime} ${zv_mime} OUTPUT_QUIET ERROR_QUIET)
endif()
# The applications' MIME cache names the viewer as the pictures' application.
set(zv_applications "${CMAKE_INSTALL_PREFIX}/${ZV_DATADIR}/applications")
find_program(zv_update_desktop update-desktop-database)
if(EXISTS "$ENV{DESTDIR}${zv_applications}/zvview.desktop")
  if(NOT "$ENV{DESTDIR}" STREQUAL "" OR NOT zv_update_desktop)
    message(STATUS "To make zvview the pictures' application, run: update-desktop-database ${zv_applications}")
  else()
    execute_process(COMMAND ${zv_update_desktop} ${zv_applications} OUTPUT_QUIET ERROR_QUIET)
  endif()
endif()
