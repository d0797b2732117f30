# Formats describe themselves: each format folder holds format.json, the one
# place for its user-facing name, FourCC, extensions, MIME type, magic and
# the largest picture it stores. The build compiles it into the module as
# exported data (ZarvelFormatDescriptor, read by every host at run time) and
# generates from all of them the tables a host needs before anything runs:
# the Qt plug-in's metadata, the shared-mime-info package, the thumbnailer
# entry and, where the modules are linked in, the static module table.
#
# format.json fields:
#   name            the name users see and type: "PIC"
#   fourcc          the IOProc's FourCC, blank-padded: "PICJ"
#   description     a short description for file dialogs: "PIC picture"
#   extensions      lower-case file name extensions, the default first
#   sharedExtensions  those of the extensions other software uses for other
#                   formats: claimed by content only
#   key             the key in a host's format key space (Qt) where the
#                   first extension is another plug-in's; default: the first
#                   extension
#   mimeType        the MIME type
#   magic           [{offset: N or "FIRST:LAST", string: "..." or hex: "..",
#                   and: [further matches, for the MIME database only]}]
#   magicPriority   the MIME database's priority of the magic (0-100)
#   maxWidth, maxHeight  the largest picture the format stores
#   options         true when the module exports option keys as data
#                   (NAMEKeyList, NAMENKeys, NAMEApplicationKey)
#   desktop         true when the desktop integrations (Qt, gdk-pixbuf,
#                   Pillow, the MIME database, the thumbnailer) offer it;
#                   false for formats the toolkits read themselves

# zv_read_format(JSON PREFIX): the descriptor's fields as PREFIX_NAME,
# PREFIX_FOURCC, PREFIX_KEY, PREFIX_DESCRIPTION, PREFIX_MIME,
# PREFIX_EXTENSIONS, PREFIX_SHARED (lists), PREFIX_MAX_WIDTH,
# PREFIX_MAX_HEIGHT, PREFIX_DESKTOP, PREFIX_PRIORITY and PREFIX_JSON (the
# text, for the magic).
function(zv_read_format json prefix)
  file(READ ${json} text)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${json})
  foreach(field name fourcc description mimeType maxWidth maxHeight)
    string(JSON value ERROR_VARIABLE err GET "${text}" ${field})
    if(err)
      message(FATAL_ERROR "${json}: ${err}")
    endif()
    set(${field} "${value}")
  endforeach()
  string(LENGTH "${fourcc}" n)
  if(NOT n EQUAL 4)
    message(FATAL_ERROR "${json}: the fourcc must be 4 characters, blank-padded")
  endif()
  foreach(list extensions sharedExtensions)
    set(${list})
    string(JSON count ERROR_VARIABLE err LENGTH "${text}" ${list})
    if(NOT err AND count GREATER 0)
      math(EXPR last "${count} - 1")
      foreach(i RANGE ${last})
        string(JSON item GET "${text}" ${list} ${i})
        list(APPEND ${list} ${item})
      endforeach()
    endif()
  endforeach()
  if(NOT extensions)
    message(FATAL_ERROR "${json}: at least one extension")
  endif()
  list(GET extensions 0 key)
  string(JSON given ERROR_VARIABLE err GET "${text}" key)
  if(NOT err)
    set(key ${given})
  endif()
  set(desktop OFF)
  string(JSON given ERROR_VARIABLE err GET "${text}" desktop)
  if(NOT err AND given)
    set(desktop ON)
  endif()
  set(priority 50)
  string(JSON given ERROR_VARIABLE err GET "${text}" magicPriority)
  if(NOT err)
    set(priority ${given})
  endif()
  set(${prefix}_NAME "${name}" PARENT_SCOPE)
  set(${prefix}_FOURCC "${fourcc}" PARENT_SCOPE)
  set(${prefix}_KEY "${key}" PARENT_SCOPE)
  set(${prefix}_DESCRIPTION "${description}" PARENT_SCOPE)
  set(${prefix}_MIME "${mimeType}" PARENT_SCOPE)
  set(${prefix}_EXTENSIONS "${extensions}" PARENT_SCOPE)
  set(${prefix}_SHARED "${sharedExtensions}" PARENT_SCOPE)
  set(${prefix}_MAX_WIDTH "${maxWidth}" PARENT_SCOPE)
  set(${prefix}_MAX_HEIGHT "${maxHeight}" PARENT_SCOPE)
  set(${prefix}_DESKTOP "${desktop}" PARENT_SCOPE)
  set(${prefix}_PRIORITY "${priority}" PARENT_SCOPE)
  set(options OFF)
  string(JSON given ERROR_VARIABLE err GET "${text}" options)
  if(NOT err AND given)
    set(options ON)
  endif()
  set(${prefix}_OPTIONS "${options}" PARENT_SCOPE)
  set(${prefix}_JSON "${text}" PARENT_SCOPE)
endfunction()

# zv_magic_match(JSON_TEXT OUT_OFFSET OUT_LAST OUT_HEX PATH...): the match
# at the JSON path: its first and last offset and its bytes as hex.
function(zv_magic_match text outOffset outLast outHex)
  set(args ${ARGN})
  string(JSON offset GET "${text}" ${args} offset)
  if(offset MATCHES "^([0-9]+):([0-9]+)$")
    set(first ${CMAKE_MATCH_1})
    set(last ${CMAKE_MATCH_2})
  else()
    set(first ${offset})
    set(last ${offset})
  endif()
  string(JSON hex ERROR_VARIABLE err GET "${text}" ${args} hex)
  if(err)
    string(JSON bytes GET "${text}" ${args} string)
    string(HEX "${bytes}" hex)
  endif()
  string(TOLOWER "${hex}" hex)
  set(${outOffset} ${first} PARENT_SCOPE)
  set(${outLast} ${last} PARENT_SCOPE)
  set(${outHex} ${hex} PARENT_SCOPE)
endfunction()

# Hex digits as a C initializer: "4d41" -> "0x4d, 0x41".
function(zv_hex_initializer hex out)
  string(REGEX REPLACE "(..)" "0x\\1, " bytes "${hex}")
  string(REGEX REPLACE ", $" "" bytes "${bytes}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

# "MAG " -> "mmioFOURCC('M', 'A', 'G', ' ')"
function(zv_fourcc_literal fourcc out)
  string(SUBSTRING "${fourcc}" 0 1 c0)
  string(SUBSTRING "${fourcc}" 1 1 c1)
  string(SUBSTRING "${fourcc}" 2 1 c2)
  string(SUBSTRING "${fourcc}" 3 1 c3)
  set(${out} "mmioFOURCC('${c0}', '${c1}', '${c2}', '${c3}')" PARENT_SCOPE)
endfunction()

function(zv_c_strings out)
  set(s "")
  foreach(item ${ARGN})
    string(APPEND s "\"${item}\", ")
  endforeach()
  set(${out} "${s}nullptr" PARENT_SCOPE)
endfunction()

# zv_format_descriptor(TARGET JSON): compiles the descriptor into the module
# as its exported ZarvelFormatDescriptor, and gives its sources zv_format.h
# (ZV_FORMAT_FOURCC, ZV_FORMAT_FOURCC_TEXT, ZV_FORMAT_EXTENSION,
# ZV_FORMAT_MAX_WIDTH, ZV_FORMAT_MAX_HEIGHT).
function(zv_format_descriptor target json)
  zv_read_format(${json} F)
  string(JSON count LENGTH "${F_JSON}" magic)
  set(arrays "")
  set(records "")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      zv_magic_match("${F_JSON}" first lastOffset hex magic ${i})
      zv_hex_initializer(${hex} bytes)
      string(APPEND arrays "const BYTE kMagic${i}[] = {${bytes}};\n")
      string(APPEND records "    {${first}, ${lastOffset}, sizeof(kMagic${i}), kMagic${i}},\n")
    endforeach()
  else()
    set(records "    {0, 0, 0, nullptr},\n")
  endif()
  zv_c_strings(extensions ${F_EXTENSIONS})
  zv_c_strings(shared ${F_SHARED})
  set(flags 0)
  if(F_DESKTOP)
    set(flags ZVFORMAT_DESKTOP)
  endif()
  zv_fourcc_literal("${F_FOURCC}" fcc)
  list(GET F_EXTENSIONS 0 extension)
  string(TOUPPER "${extension}" extension)
  string(LENGTH "${extension}" n)
  if(n GREATER 4)
    message(FATAL_ERROR "${json}: MMIO's default extension (the first) holds at most 4 characters")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_descriptor)
  file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${json})
  file(CONFIGURE OUTPUT ${dir}/descriptor.cpp CONTENT "// Made by the build from ${shown}: the format's description of itself.
#include \"frame.h\"

namespace {
const char* const kExtensions[] = {${extensions}};
const char* const kSharedExtensions[] = {${shared}};
${arrays}const ZVFORMATMAGIC kMagic[] = {
${records}};
} // namespace

ZV_EXPORT const ZVFORMATDESC ZV_MODULE_SYMBOL(ZarvelFormatDescriptor) = {
    sizeof(ZVFORMATDESC), ${fcc},
    \"${F_NAME}\", \"${F_KEY}\", \"${F_DESCRIPTION}\", \"${F_MIME}\",
    kExtensions, kSharedExtensions, kMagic, ${count},
    ${F_MAX_WIDTH}, ${F_MAX_HEIGHT}, ${flags}};
" @ONLY)
  file(CONFIGURE OUTPUT ${dir}/zv_format.h CONTENT "// Made by the build from ${shown}.
#ifndef ZV_FORMAT_H
#define ZV_FORMAT_H
// The FourCC, the default extension as MMIO gives it (GETFORMATINFO) and
// the largest picture the format stores.
#define ZV_FORMAT_FOURCC ${fcc}
#define ZV_FORMAT_FOURCC_TEXT \"${F_FOURCC}\"
#define ZV_FORMAT_EXTENSION \"${extension}\"
#define ZV_FORMAT_MAX_WIDTH ${F_MAX_WIDTH}
#define ZV_FORMAT_MAX_HEIGHT ${F_MAX_HEIGHT}
#endif
" @ONLY)
  target_sources(${target} PRIVATE ${dir}/descriptor.cpp)
  target_include_directories(${target} PRIVATE ${dir})
endfunction()

function(zv_xml_escape text out)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# One <match> of the MIME package for the match at the JSON path, with its
# "and" matches inside it.
function(zv_mime_match text indent out)
  set(path ${ARGN})
  string(JSON offset GET "${text}" ${path} offset)
  string(JSON bytes ERROR_VARIABLE err GET "${text}" ${path} string)
  if(err)
    string(JSON hex GET "${text}" ${path} hex)
    string(LENGTH "${hex}" n)
    if(n EQUAL 2)
      set(attributes "type=\"byte\" offset=\"${offset}\" value=\"0x${hex}\"")
    else()
      string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${hex}")
      set(attributes "type=\"string\" offset=\"${offset}\" value=\"${escaped}\"")
    endif()
  else()
    zv_xml_escape("${bytes}" bytes)
    set(attributes "type=\"string\" offset=\"${offset}\" value=\"${bytes}\"")
  endif()
  string(JSON count ERROR_VARIABLE err LENGTH "${text}" ${path} and)
  if(err OR count EQUAL 0)
    set(${out} "${indent}<match ${attributes}/>\n" PARENT_SCOPE)
    return()
  endif()
  set(xml "${indent}<match ${attributes}>\n")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    zv_mime_match("${text}" "${indent}  " inner ${path} and ${i})
    string(APPEND xml "${inner}")
  endforeach()
  set(${out} "${xml}${indent}</match>\n" PARENT_SCOPE)
endfunction()

# zv_mime_package(OUT ENTRY...): the shared-mime-info package of the
# desktop formats among the entries (NAME=JSON). A shared extension's glob
# weighs 40, under the default 50, so that another program's claim of it
# and the content's magic decide.
function(zv_mime_package out)
  set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!-- Made by the build from the format folders' format.json. -->
<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">
")
  foreach(entry ${ARGN})
    string(REGEX REPLACE "^[^=]*=" "" json "${entry}")
    zv_read_format(${json} F)
    if(NOT F_DESKTOP)
      continue()
    endif()
    zv_xml_escape("${F_DESCRIPTION}" comment)
    string(APPEND xml "  <mime-type type=\"${F_MIME}\">
    <comment>${comment}</comment>
    <generic-icon name=\"image-x-generic\"/>
    <magic priority=\"${F_PRIORITY}\">
")
    string(JSON count LENGTH "${F_JSON}" magic)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      zv_mime_match("${F_JSON}" "      " match magic ${i})
      string(APPEND xml "${match}")
    endforeach()
    string(APPEND xml "    </magic>\n")
    foreach(ext ${F_EXTENSIONS})
      if(ext IN_LIST F_SHARED)
        string(APPEND xml "    <glob pattern=\"*.${ext}\" weight=\"40\"/>\n")
      else()
        string(APPEND xml "    <glob pattern=\"*.${ext}\"/>\n")
      endif()
    endforeach()
    string(APPEND xml "  </mime-type>\n")
  endforeach()
  file(CONFIGURE OUTPUT ${out} CONTENT "${xml}</mime-info>\n" @ONLY)
endfunction()

# zv_desktop_fields(FIELD OUT ENTRY...): FIELD (KEY, MIME, ...) of each
# desktop format among the entries, as a list.
function(zv_desktop_fields field out)
  set(values "")
  foreach(entry ${ARGN})
    string(REGEX REPLACE "^[^=]*=" "" json "${entry}")
    zv_read_format(${json} F)
    if(F_DESKTOP)
      list(APPEND values "${F_${field}}")
    endif()
  endforeach()
  set(${out} "${values}" PARENT_SCOPE)
endfunction()

# The Qt plug-in's metadata: the keys and MIME types of the desktop formats.
function(zv_qt_metadata out)
  zv_desktop_fields(KEY keys ${ARGN})
  zv_desktop_fields(MIME types ${ARGN})
  list(JOIN keys "\", \"" keys)
  list(JOIN types "\", \"" types)
  file(CONFIGURE OUTPUT ${out} CONTENT "{
    \"Keys\": [ \"${keys}\" ],
    \"MimeTypes\": [ \"${types}\" ]
}
" @ONLY)
endfunction()

# The thumbnailer entry (zvconv thumbnail) for the desktop formats' types.
function(zv_thumbnailer out)
  zv_desktop_fields(MIME types ${ARGN})
  list(JOIN types ";" types)
  file(CONFIGURE OUTPUT ${out} CONTENT "[Thumbnailer Entry]
TryExec=zvconv
Exec=zvconv thumbnail --salvage --size %s %i %o
MimeType=${types};
" @ONLY)
endfunction()

# The module table of a program that links every format module in (the
# WebAssembly build): each module's entry points, resources, descriptor and
# option data under the names a loaded module exports them by.
function(zv_static_module_table out)
  set(declarations "")
  set(symbols "")
  set(rows "")
  foreach(entry ${ARGN})
    string(REGEX MATCH "^[^=]*" module "${entry}")
    string(REGEX REPLACE "^[^=]*=" "" json "${entry}")
    zv_read_format(${json} F)
    string(APPEND declarations "ZV_BUILTIN_ENTRIES(${module})\n")
    set(list "    {\"ZarvelFormatDescriptor\", address(&${module}_ZarvelFormatDescriptor)},\n")
    if(F_OPTIONS)
      set(n ${F_NAME})
      string(APPEND declarations "extern \"C\" ProfileKey* ${n}KeyList[];
extern \"C\" const LONG ${n}NKeys;
extern \"C\" const char ${n}ApplicationKey[];
")
      string(APPEND list "    {\"${n}KeyList\", address(${n}KeyList)},
    {\"${n}NKeys\", address(&${n}NKeys)},
    {\"${n}ApplicationKey\", address(${n}ApplicationKey)},\n")
    endif()
    string(APPEND symbols "const ZVSTATICSYMBOL ${module}Symbols[] = {\n${list}    {nullptr, nullptr}};\n")
    zv_fourcc_literal("${F_FOURCC}" fcc)
    string(APPEND rows "    {\"${module}\", ${fcc}, ${module}_IOProc_Entry, ${module}_ZarvelInitTerm,
     ${module}_ZarvelResourceTable, ${module}Symbols},\n")
  endforeach()
  file(CONFIGURE OUTPUT ${out} CONTENT "// Made by the build from the format folders' format.json: the format
// modules linked into the program, registered with the host layer in place
// of module files.
#include <zarvel/os2.h>
#include <zarvel/profile.h>

#define ZV_BUILTIN_ENTRIES(module)                                              \\
    extern \"C\" MMRESULT module##_IOProc_Entry(PVOID, USHORT, MMPARAM, MMPARAM); \\
    extern \"C\" ULONG module##_ZarvelInitTerm(HMODULE, ULONG);                   \\
    extern \"C\" const ZVRESOURCE module##_ZarvelResourceTable[];                 \\
    extern \"C\" const ZVFORMATDESC module##_ZarvelFormatDescriptor;

${declarations}
namespace {

void* address(const void* p) { return const_cast<void*>(p); }

${symbols}
} // namespace

extern \"C\" const ZVSTATICMODULE ZarvelStaticModules[] = {
${rows}    {nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};
" @ONLY)
endfunction()

# The tables above for the installed formats, into the build's generated/.
function(zv_generate_host_tables)
  get_property(entries GLOBAL PROPERTY ZV_FORMAT_DESCRIPTORS)
  set(dir ${CMAKE_BINARY_DIR}/generated)
  zv_mime_package(${dir}/zarvel-mime.xml ${entries})
  zv_qt_metadata(${dir}/qt/zarvel.json ${entries})
  zv_thumbnailer(${dir}/zarvel.thumbnailer ${entries})
  if(EMSCRIPTEN)
    zv_static_module_table(${dir}/modules.cpp ${entries})
  endif()
endfunction()
