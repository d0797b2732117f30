# Install step: a loaders cache for the prefix (beside its module directory,
# where gdk-pixbuf looks for one of that prefix), naming the system's
# loaders and ours. An existing cache (the system's own, kept by its
# package manager) and staged installs (DESTDIR) are left alone.
set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
get_filename_component(cache "${prefix}/${ZV_PIXBUF_MODULEDIR}/../loaders.cache" ABSOLUTE)
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "Staged install: run ${ZV_PIXBUF_QUERY_LOADERS} --update-cache on the target")
  return()
endif()
if(EXISTS "${cache}" AND NOT EXISTS "${cache}.zarvel")
  message(STATUS "Keeping ${cache}: update it with ${ZV_PIXBUF_QUERY_LOADERS} --update-cache")
  return()
endif()
file(GLOB system_loaders "${ZV_PIXBUF_SYSTEM_MODULEDIR}/*.so")
execute_process(COMMAND "${ZV_PIXBUF_QUERY_LOADERS}" ${system_loaders}
    "${prefix}/${ZV_PIXBUF_MODULEDIR}/libpixbufloader-zarvel.so"
  OUTPUT_FILE "${cache}" RESULT_VARIABLE failed)
if(failed)
  message(WARNING "gdk-pixbuf-query-loaders failed; no loaders cache in ${cache}")
else()
  file(WRITE "${cache}.zarvel" "written by the zarvel install; removing it lets the next install leave ${cache} alone\n")
  message(STATUS "Installing: ${cache}")
endif()
