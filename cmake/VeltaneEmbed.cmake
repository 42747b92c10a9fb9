# Compiles every file below a folder into a library as a constant table of
# (relative name, bytes).
#
#   veltane_embed_files(<target>
#     DIRECTORY <folder>          files to embed (names relative to it, '/'-separated)
#     HEADER    <include>         header that declares the entry type and the accessor,
#                                 as the generated file should #include it
#     NAMESPACE <namespace>       namespace of the entry type and the accessor
#     FUNCTION  <name>            accessor: std::span<const EmbeddedFile> <name>()
#     OUTPUT    <file name>)      generated .cpp, placed in the current binary dir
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

function(_veltane_embed_generate dir label header namespace function output)
  _veltane_embed_list("${dir}" _files)
  string(REPEAT "[0-9a-f]" 64 _line_of_32_bytes)

  set(_entries "")
  foreach(_name IN LISTS _files)
    file(SIZE "${dir}/${_name}" _size)
    file(READ "${dir}/${_name}" _hex HEX)
    # 32 bytes per source line, each byte as a \xNN escape. A hex escape ends
    # at the next backslash, so consecutive escapes never merge.
    string(REGEX REPLACE "(${_line_of_32_bytes})" "\\1\n" _hex "${_hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _esc "${_hex}")
    string(REGEX REPLACE "\n$" "" _esc "${_esc}")
    string(REPLACE "\n" "\"\n          \"" _esc "${_esc}")
    string(REPLACE "\\" "\\\\" _quoted_name "${_name}")
    string(REPLACE "\"" "\\\"" _quoted_name "${_quoted_name}")
    string(APPEND _entries
      "    { \"${_quoted_name}\",\n      { \"${_esc}\", ${_size} } },\n")
  endforeach()

  set(_out "// Generated at build time from the files below ${label}; do not edit.\n")
  string(APPEND _out "#include \"${header}\"\n\nnamespace ${namespace}\n{\n")
  if(_files)
    string(APPEND _out "namespace\n{\n"
      "constexpr EmbeddedFile embeddedFiles[] =\n{\n${_entries}};\n}\n\n"
      "std::span<const EmbeddedFile> ${function}()\n{\n    return embeddedFiles;\n}\n")
  else()
    string(APPEND _out
      "std::span<const EmbeddedFile> ${function}()\n{\n    return {};\n}\n")
  endif()
  string(APPEND _out "}\n")

  file(WRITE "${output}" "${_out}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND VELTANE_EMBED_GENERATE)
  _veltane_embed_generate("${DIR}" "${LABEL}" "${HEADER}" "${NAMESPACE}" "${FUNCTION}" "${OUTPUT}")
  return()
endif()

function(veltane_embed_files target)
  cmake_parse_arguments(ARG "" "DIRECTORY;HEADER;NAMESPACE;FUNCTION;OUTPUT" "" ${ARGN})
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

  add_custom_command(
    OUTPUT "${_out}"
    COMMAND ${CMAKE_COMMAND}
      -DVELTANE_EMBED_GENERATE=ON
      "-DDIR=${_dir}" "-DLABEL=${_label}" "-DHEADER=${ARG_HEADER}" "-DNAMESPACE=${ARG_NAMESPACE}"
      "-DFUNCTION=${ARG_FUNCTION}" "-DOUTPUT=${_out}"
      -P "${_script}"
    DEPENDS ${_files} "${_script}"
    COMMENT "Embedding the files below ${ARG_DIRECTORY}"
    VERBATIM)
  target_sources(${target} PRIVATE "${_out}")
endfunction()
