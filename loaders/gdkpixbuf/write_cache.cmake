# Install step: the loaders cache that names our loader. Into the system's
# module directory, the system's cache is updated the way its package
# manager does; into any other prefix, a cache of its own is written beside
# its module directory, naming the system's loaders and ours. A cache of
# that prefix not written by us, and staged installs (DESTDIR), are left
# alone.
set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
get_filename_component(moduledir "${prefix}/${ZV_PIXBUF_MODULEDIR}" ABSOLUTE)
get_filename_component(cache "${moduledir}/../loaders.cache" ABSOLUTE)
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "Staged install: run ${ZV_PIXBUF_QUERY_LOADERS} --update-cache on the target")
  return()
endif()
if(moduledir STREQUAL ZV_PIXBUF_SYSTEM_MODULEDIR)
  execute_process(COMMAND "${ZV_PIXBUF_QUERY_LOADERS}" --update-cache RESULT_VARIABLE failed)
  if(failed)
    message(WARNING "${ZV_PIXBUF_QUERY_LOADERS} --update-cache failed: run it as the owner of ${cache}")
  else()
    message(STATUS "Updated: ${cache}")
  endif()
  return()
endif()
if(EXISTS "${cache}" AND NOT EXISTS "${cache}.zarvel")
  message(STATUS "Keeping ${cache}: update it with ${ZV_PIXBUF_QUERY_LOADERS} --update-cache")
  return()
endif()
file(GLOB system_loaders "${ZV_PIXBUF_SYSTEM_MODULEDIR}/*.so")
execute_process(COMMAND "${ZV_PIXBUF_QUERY_LOADERS}" ${system_loaders}
    "${moduledir}/libpixbufloader-zarvel.so"
  OUTPUT_FILE "${cache}" RESULT_VARIABLE failed)
if(failed)
  message(WARNING "gdk-pixbuf-query-loaders failed; no loaders cache in ${cache}")
else()
  file(WRITE "${cache}.zarvel" "written by the zarvel install; removing it lets the next install leave ${cache} alone\n")
  message(STATUS "Installing: ${cache}")
endif()
