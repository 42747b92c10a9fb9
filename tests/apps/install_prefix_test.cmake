# Where `cmake --install` puts the plug-in, for each way of giving a prefix or
# not: into a scratch DESTDIR, with a scratch HOME, from the build in BUILD_DIR.
# Without a prefix, the installing user's ~/.clap (when the build was first
# configured without one, DEFAULT_PREFIX); with one, the prefix's lib/clap,
# also when it names CMake's default.
set(scratch "${BUILD_DIR}/install-prefix-test")
set(home "${scratch}/home")
file(REMOVE_RECURSE "${scratch}")
file(MAKE_DIRECTORY "${home}")

function(expect_install label where)
  file(REMOVE_RECURSE "${scratch}/dest")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "HOME=${home}" "DESTDIR=${scratch}/dest"
                          ${CMAKE_COMMAND} --install "${BUILD_DIR}" ${ARGN}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(SEND_ERROR "${label}: the install failed:\n${output}")
    return()
  endif()
  file(GLOB_RECURSE found LIST_DIRECTORIES false "${scratch}/dest/*")
  set(expected "${scratch}/dest${where}/veltane-clap.clap")
  if(NOT found STREQUAL expected)
    message(SEND_ERROR "${label}: installed ${found}, not ${expected}")
  endif()
endfunction()

if(DEFAULT_PREFIX STREQUAL "")
  expect_install("no prefix (configured with one)" "${CONFIGURED_PREFIX}/lib/clap")
else()
  expect_install("no prefix" "${home}/.clap")
  expect_install("the default prefix, given" "${DEFAULT_PREFIX}/lib/clap" --prefix "${DEFAULT_PREFIX}")
endif()
expect_install("/usr/local" "/usr/local/lib/clap" --prefix /usr/local)
expect_install("/usr" "/usr/lib/clap" --prefix /usr)
expect_install("a prefix ending in a slash" "/opt/veltane/lib/clap" --prefix /opt/veltane/)

file(REMOVE_RECURSE "${scratch}")
