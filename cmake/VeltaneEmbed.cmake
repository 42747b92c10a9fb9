# Compiles every file below a folder into a library as a constant table of
# (relative name, bytes).
#
#   veltane_embed_files(<target>
#     DIRECTORY <folder>          files to embed (names relative to it, '/'-separated)
#     HEADER    <include>         header that declares the entry type and the accessor,
#                                 as the generated file should #include it
#     NAMESPACE <namespace>       namespace of the entry type and the accessor
#     FUNCTION  <name>            accessor: std::span<const EmbeddedFile> <name>()
#     OUTPUT    <file name>       generated .cpp, placed in the current binary dir
#     [TABLE         <symbol>     a further constant table over the same bytes, e.g.
#      TABLE_INCLUDE <include>    Veltane::files, declared in TABLE_INCLUDE as a
#      TABLE_NAMES   <name>...])  std::array of {name, content} records with exactly
#                                 as many entries as TABLE_NAMES, in that order
#     [SHARE_BYTES]               the bytes get external linkage, as
#                                 <namespace>::bytes::file<i> (i: position in the
#                                 sorted listing), so another table can point at them
#     [REUSE_FOLDER    <folder>   the files below <folder>/ take their bytes from a
#      REUSE_NAMESPACE <ns>])     table made with SHARE_BYTES over that folder
#                                 (<ns> is its <namespace>::bytes): one copy of them
#
# Every name in TABLE_NAMES must be an embedded file: a missing one fails the
# configure step and the generation step, so it can never become an empty entry.
#
# The header must declare, in <namespace>:
#   struct EmbeddedFile { std::string_view name; std::string_view content; };
#   std::span<const EmbeddedFile> <name>();
# Entries are sorted by name (byte order). Files or folders whose name starts
# with '.' are left out. The table is regenerated when an embedded file changes,
# and the folder is globbed again at build time, so added or removed files are
# picked up without a manual re-configure.
#
# Run as a script (cmake -P) with VELTANE_EMBED_GENERATE=ON it writes the .cpp.

function(_veltane_embed_list dir out)
  file(GLOB_RECURSE _all LIST_DIRECTORIES FALSE RELATIVE "${dir}" "${dir}/*")
  set(_kept)
  foreach(_f IN LISTS _all)
    if(NOT _f MATCHES "(^|/)\\.")
      list(APPEND _kept "${_f}")
    endif()
  endforeach()
  list(SORT _kept)
  set(${out} ${_kept} PARENT_SCOPE)
endfunction()

function(_veltane_embed_check_table dir names)
  _veltane_embed_list("${dir}" _files)
  foreach(_name IN LISTS names)
    list(FIND _files "${_name}" _index)
    if(_index EQUAL -1)
      message(FATAL_ERROR "veltane_embed_files: \"${_name}\" is named for the table but there is no such file below ${dir}")
    endif()
  endforeach()
endfunction()

function(_veltane_embed_generate dir label header namespace function output table table_include table_names
                                 share reuse_folder reuse_namespace)
  _veltane_embed_list("${dir}" _files)
  set(_reused "")
  if(reuse_folder)
    _veltane_embed_list("${dir}/${reuse_folder}" _reused)
  endif()
  _veltane_embed_check_table("${dir}" "${table_names}")
  string(REPEAT "[0-9a-f]" 64 _line_of_32_bytes)

  set(_bytes "")
  set(_shared "")
  set(_declarations "")
  set(_entries "")
  set(_index 0)
  foreach(_name IN LISTS _files)
    file(SIZE "${dir}/${_name}" _size)
    file(READ "${dir}/${_name}" _hex HEX)
    # 32 bytes per source line, each byte as a \xNN escape. A hex escape ends
    # at the next backslash, so consecutive escapes never merge.
    string(REGEX REPLACE "(${_line_of_32_bytes})" "\\1\n" _hex "${_hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _esc "${_hex}")
    string(REGEX REPLACE "\n$" "" _esc "${_esc}")
    string(REPLACE "\n" "\"\n    \"" _esc "${_esc}")
    string(REPLACE "\\" "\\\\" _quoted_name "${_name}")
    string(REPLACE "\"" "\\\"" _quoted_name "${_quoted_name}")
    set(_reuse_index -1)
    if(reuse_folder AND _name MATCHES "^${reuse_folder}/(.*)$")
      list(FIND _reused "${CMAKE_MATCH_1}" _reuse_index)
    endif()
    if(NOT _reuse_index EQUAL -1)
      set(_symbol "::${reuse_namespace}::file${_reuse_index}")
      string(APPEND _declarations "namespace ${reuse_namespace} { extern const char file${_reuse_index}[]; }\n")
    elseif(share)
      set(_symbol "::${namespace}::bytes::file${_index}")
      string(APPEND _shared "extern const char file${_index}[];\nconst char file${_index}[] =\n    \"${_esc}\";\n\n")
    else()
      set(_symbol "::${namespace}::file${_index}")
      string(APPEND _bytes "constexpr char file${_index}[] =\n    \"${_esc}\";\n\n")
    endif()
    string(APPEND _entries "    { \"${_quoted_name}\", { ${_symbol}, ${_size} } },\n")
    set(_symbol_${_index} "${_symbol}")
    set(_quoted_${_index} "${_quoted_name}")
    set(_size_${_index} "${_size}")
    math(EXPR _index "${_index} + 1")
  endforeach()

  set(_out "// Generated at build time from the files below ${label}; do not edit.\n")
  string(APPEND _out "#include \"${header}\"\n")
  if(table)
    string(APPEND _out "#include \"${table_include}\"\n\n#include <tuple>\n#include <type_traits>\n")
  endif()
  if(_declarations)
    string(APPEND _out "\n// Bytes that another embedded table holds.\n${_declarations}")
  endif()
  if(_shared)
    string(APPEND _out "\nnamespace ${namespace}::bytes\n{\n${_shared}}\n")
  endif()
  string(APPEND _out "\nnamespace ${namespace}\n{\n")
  if(_files)
    string(APPEND _out "namespace\n{\n${_bytes}"
      "constexpr EmbeddedFile embeddedFiles[] =\n{\n${_entries}};\n}\n\n"
      "std::span<const EmbeddedFile> ${function}()\n{\n    return embeddedFiles;\n}\n")
  else()
    string(APPEND _out
      "std::span<const EmbeddedFile> ${function}()\n{\n    return {};\n}\n")
  endif()
  string(APPEND _out "}\n")

  if(table)
    list(LENGTH table_names _count)
    set(_rows "")
    foreach(_name IN LISTS table_names)
      list(FIND _files "${_name}" _i)
      string(APPEND _rows "    { \"${_quoted_${_i}}\", { ${_symbol_${_i}}, ${_size_${_i}} } },\n")
    endforeach()
    string(APPEND _out "\n// The same bytes, in the order and under the names the table gives.\n"
      "static_assert (std::tuple_size_v<std::remove_cvref_t<decltype (${table})>> == ${_count},\n"
      "               \"the table's size differs from the number of names given for it\");\n\n"
      "constinit const std::remove_cvref_t<decltype (${table})> ${table}\n{{\n${_rows}}};\n")
  endif()

  file(WRITE "${output}" "${_out}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND VELTANE_EMBED_GENERATE)
  string(REPLACE "|" ";" _table_names "${TABLE_NAMES}")
  _veltane_embed_generate("${DIR}" "${LABEL}" "${HEADER}" "${NAMESPACE}" "${FUNCTION}" "${OUTPUT}"
                          "${TABLE}" "${TABLE_INCLUDE}" "${_table_names}"
                          "${SHARE_BYTES}" "${REUSE_FOLDER}" "${REUSE_NAMESPACE}")
  return()
endif()

function(veltane_embed_files target)
  cmake_parse_arguments(ARG "SHARE_BYTES" "DIRECTORY;HEADER;NAMESPACE;FUNCTION;OUTPUT;TABLE;TABLE_INCLUDE;REUSE_FOLDER;REUSE_NAMESPACE"
                        "TABLE_NAMES" ${ARGN})
  foreach(_required DIRECTORY HEADER NAMESPACE FUNCTION OUTPUT)
    if(NOT ARG_${_required})
      message(FATAL_ERROR "veltane_embed_files: ${_required} is required")
    endif()
  endforeach()
  set(_script "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
  get_filename_component(_dir "${ARG_DIRECTORY}" ABSOLUTE)
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT}")
  file(RELATIVE_PATH _label "${CMAKE_SOURCE_DIR}" "${_dir}")

  # CONFIGURE_DEPENDS: the build re-globs the folder and re-configures when a
  # file is added or removed.
  file(GLOB_RECURSE _watch CONFIGURE_DEPENDS LIST_DIRECTORIES FALSE "${_dir}/*")
  _veltane_embed_list("${_dir}" _files)
  list(TRANSFORM _files PREPEND "${_dir}/")
  _veltane_embed_check_table("${_dir}" "${ARG_TABLE_NAMES}")
  # Passed as one argument; '|' appears in no file name we embed.
  string(REPLACE ";" "|" _table_names "${ARG_TABLE_NAMES}")

  add_custom_command(
    OUTPUT "${_out}"
    COMMAND ${CMAKE_COMMAND}
      -DVELTANE_EMBED_GENERATE=ON
      "-DDIR=${_dir}" "-DLABEL=${_label}" "-DHEADER=${ARG_HEADER}" "-DNAMESPACE=${ARG_NAMESPACE}"
      "-DFUNCTION=${ARG_FUNCTION}" "-DOUTPUT=${_out}"
      "-DTABLE=${ARG_TABLE}" "-DTABLE_INCLUDE=${ARG_TABLE_INCLUDE}" "-DTABLE_NAMES=${_table_names}"
      "-DSHARE_BYTES=${ARG_SHARE_BYTES}" "-DREUSE_FOLDER=${ARG_REUSE_FOLDER}" "-DREUSE_NAMESPACE=${ARG_REUSE_NAMESPACE}"
      -P "${_script}"
    DEPENDS ${_files} "${_script}"
    COMMENT "Embedding the files below ${ARG_DIRECTORY}"
    VERBATIM)
  target_sources(${target} PRIVATE "${_out}")
endfunction()
