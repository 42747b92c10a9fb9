# One static library per source folder, made of every .cpp below it; the
# remaining arguments are the libraries it depends on. Sub-folders that make a
# library of their own (or single files) are left out with EXCLUDE <path>...
function(veltane_folder_library name folder)
  cmake_parse_arguments(PARSE_ARGV 2 _arg "" "" "EXCLUDE")
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${folder}/*.cpp" "${CMAKE_SOURCE_DIR}/${folder}/*.c")
  foreach(_ex ${_arg_EXCLUDE})
    list(FILTER _srcs EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${_ex}(/|$)")
  endforeach()
  set(_libs ${_arg_UNPARSED_ARGUMENTS})
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${_libs})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${_libs})
  endif()
endfunction()

# Every tests/<folder>/.../<name>_test.cpp becomes its own test program (so one
# file's breakage never hides another's results); files below a gui/ or web/
# sub-folder get that label, everything else is "unit". Shared fixtures live in
# tests/<folder>/support/*.cpp and go into each of the folder's tests; a
# sub-folder's own support/*.cpp goes into that sub-folder's tests as well.
# Each support folder is compiled once (an object library named
# test_support_<folder>, '/' as '_') and its objects are linked into every
# program that uses it.
# DISPLAY_LIBS lists libraries that only the gui and web programs link.
# A folder may be a sub-folder (clap/checked) registered before its parent; the
# parent then leaves the sub-folder's tests to it.
# Unit programs are listed in the global property VELTANE_UNIT_TEST_PROGRAMS.
#
# Each test case is a CTest test of its own, run in a process of its own. With
# VELTANE_TEST_WHOLE_PROGRAMS (see the top CMakeLists.txt) each program is
# instead one CTest test, named as the program, that runs all its cases in one
# process.

# The object library of the support files below <dir> (made on first use).
function(_veltane_test_support dir out)
  file(GLOB _files CONFIGURE_DEPENDS "${dir}/support/*.cpp")
  if(NOT _files)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  file(RELATIVE_PATH _rel "${CMAKE_CURRENT_SOURCE_DIR}" "${dir}")
  string(REPLACE "/" "_" _rel "${_rel}")
  set(_lib test_support_${_rel})
  if(NOT TARGET ${_lib})
    add_library(${_lib} OBJECT ${_files})
    target_include_directories(${_lib} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(${_lib} PRIVATE VELTANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    # Compiled against what the programs that use it link.
    target_link_libraries(${_lib} PRIVATE ${ARGN} GTest::gtest GTest::gmock Threads::Threads)
  endif()
  set(${out} ${_lib} PARENT_SCOPE)
endfunction()

# Links a test program with LLD where the configure step found it.
function(veltane_test_linker target)
  if(VELTANE_HAVE_LLD)
    target_link_options(${target} PRIVATE -fuse-ld=lld)
  endif()
endfunction()

function(veltane_folder_tests folder)
  cmake_parse_arguments(ARG "" "" "DISPLAY_LIBS" ${ARGN})
  set(libs ${ARG_UNPARSED_ARGUMENTS})
  string(REPLACE "/" "_" _prefix "${folder}")
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp")
  get_property(_claimed GLOBAL PROPERTY VELTANE_CLAIMED_TESTS)
  if(_claimed)
    list(REMOVE_ITEM _tests ${_claimed})
  endif()
  set_property(GLOBAL APPEND PROPERTY VELTANE_CLAIMED_TESTS ${_tests})
  _veltane_test_support("${CMAKE_CURRENT_SOURCE_DIR}/${folder}" _support ${libs})
  foreach(t ${_tests})
    get_filename_component(_name ${t} NAME_WE)
    set(_label unit)
    # Programs that need a display are left out of the display-free build.
    if(VELTANE_UNIT_ONLY AND t MATCHES "/(gui|web)/")
      continue()
    endif()
    if(t MATCHES "/gui/")
      set(_label gui)
    elseif(t MATCHES "/web/")
      set(_label web)
    endif()
    get_filename_component(_dir ${t} DIRECTORY)
    set(_own_support)
    if(NOT _dir STREQUAL "${CMAKE_CURRENT_SOURCE_DIR}/${folder}")
      set(_own_libs ${libs})
      if(_dir MATCHES "/(gui|web)(/|$)")
        list(APPEND _own_libs ${ARG_DISPLAY_LIBS})
      endif()
      _veltane_test_support("${_dir}" _own_support ${_own_libs})
    endif()
    set(_target test_${_prefix}_${_name})
    add_executable(${_target} ${t})
    foreach(_lib ${_support} ${_own_support})
      target_sources(${_target} PRIVATE $<TARGET_OBJECTS:${_lib}>)
    endforeach()
    target_include_directories(${_target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT _label STREQUAL "unit")
      target_link_libraries(${_target} PRIVATE ${ARG_DISPLAY_LIBS})
    endif()
    # The source tree's absolute path: __FILE__ may be relative (compiler caches
    # rewrite paths), so tests that read files of the tree start from this.
    target_compile_definitions(${_target} PRIVATE VELTANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    target_link_libraries(${_target} PRIVATE ${libs} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    veltane_test_linker(${_target})
    if(_label STREQUAL "unit")
      set_property(GLOBAL APPEND PROPERTY VELTANE_UNIT_TEST_PROGRAMS ${_target})
    endif()
    if(VELTANE_TEST_WHOLE_PROGRAMS)
      add_test(NAME ${_target} COMMAND ${_target} --gtest_brief=1)
      set_tests_properties(${_target} PROPERTIES LABELS ${_label} TIMEOUT 1800)
    else()
      # Listing a program's tests starts it: under a sanitizer on a busy machine
      # that can take far longer than CMake's default of 5 s.
      gtest_discover_tests(${_target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
                           PROPERTIES LABELS ${_label} TIMEOUT 600)
    endif()
  endforeach()
endfunction()

# Every bench/<name>_bench.cpp becomes a Google Benchmark program.
function(veltane_benchmarks)
  find_package(benchmark REQUIRED)
  file(GLOB _benches CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp")
  foreach(b ${_benches})
    get_filename_component(_name ${b} NAME_WE)
    add_executable(bench_${_name} ${b})
    target_include_directories(bench_${_name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(bench_${_name} PRIVATE ${ARGN} benchmark::benchmark Threads::Threads)
  endforeach()
endfunction()
