# JUCE (Debian's 7.0.5 modules) compiled exactly once per build directory.
#
# JUCE's own CMake support hands every consumer the module .cpp files as
# INTERFACE_SOURCES, so each executable and test that links a module would
# compile JUCE again. Instead, trel-juce compiles the module sources once and
# passes on only what a consumer needs to include the module headers: the
# include path, the configuration macros (which must be identical on both
# sides, or class layouts differ) and the system libraries to link.
#
# Include this file once (plugin/CMakeLists.txt does); it defines:
#   trel-juce                         static library with the JUCE modules
#   veltane_juce_plugin_definitions() the JucePlugin_* identity macros for a
#                                     target that compiles a JUCE plug-in
#                                     client wrapper

include_guard(GLOBAL)

find_package(JUCE 7.0.5 CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)

# Debian's JUCE carries no copies of zlib, libpng, libjpeg, FLAC or Ogg Vorbis:
# the system libraries stand in for them.
pkg_check_modules(VELTANE_JUCE_DEPS REQUIRED IMPORTED_TARGET GLOBAL
  alsa freetype2 libpng libjpeg zlib flac vorbisfile vorbisenc vorbis ogg)
# Only the headers of the X11 libraries are needed: JUCE loads them at run time.
pkg_check_modules(VELTANE_X11_HEADERS REQUIRED
  x11 xext xinerama xrandr xcursor xrender xcomposite)

set(VELTANE_JUCE_MODULES
  juce_core juce_events juce_data_structures juce_graphics juce_gui_basics
  juce_gui_extra juce_audio_basics juce_audio_processors juce_audio_devices
  juce_audio_formats juce_audio_utils)

# Configuration shared by trel-juce and everything compiled against its
# headers. Our own web view replaces JUCE's; URL code uses JUCE's sockets.
set(VELTANE_JUCE_DEFINITIONS
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  LINUX=1
  JUCE_WEB_BROWSER=0
  JUCE_USE_CURL=0
  JUCE_INCLUDE_FLAC_CODE=0
  JUCE_INCLUDE_OGGVORBIS_CODE=0
  JUCE_USE_FLAC=1
  JUCE_USE_OGGVORBIS=1
  JUCE_ALSA=1
  JUCE_JACK=0
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_USE_DARK_SPLASH_SCREEN=0
  JUCE_STRICT_REFCOUNTEDPOINTER=1
  JUCE_MODAL_LOOPS_PERMITTED=0
  JUCE_PLUGINHOST_VST=0
  JUCE_PLUGINHOST_VST3=0
  JUCE_PLUGINHOST_LADSPA=0
  JUCE_PLUGINHOST_LV2=0
  JUCE_PLUGINHOST_ARA=0
  JUCE_USE_CDREADER=0
  JUCE_USE_CDBURNER=0
  $<$<CONFIG:Debug>:DEBUG=1> $<$<CONFIG:Debug>:_DEBUG=1>
  $<$<NOT:$<CONFIG:Debug>>:NDEBUG=1> $<$<NOT:$<CONFIG:Debug>>:_NDEBUG=1>)
foreach(_m IN LISTS VELTANE_JUCE_MODULES)
  list(APPEND VELTANE_JUCE_DEFINITIONS JUCE_MODULE_AVAILABLE_${_m}=1)
endforeach()

set(_juce_sources)
foreach(_m IN LISTS VELTANE_JUCE_MODULES)
  get_target_property(_s ${_m} INTERFACE_SOURCES)
  if(NOT _s)
    message(FATAL_ERROR "JUCE module ${_m} has no sources")
  endif()
  list(APPEND _juce_sources ${_s})
endforeach()

add_library(trel-juce STATIC ${_juce_sources})
target_compile_definitions(trel-juce PUBLIC ${VELTANE_JUCE_DEFINITIONS})
# SYSTEM: JUCE's headers should not flood our -Wall -Wextra output.
target_include_directories(trel-juce SYSTEM PUBLIC
  ${JUCE_MODULES_DIR} ${VELTANE_X11_HEADERS_INCLUDE_DIRS})
target_compile_features(trel-juce PUBLIC cxx_std_20)
# JUCE's own sources are not ours to warn about.
target_compile_options(trel-juce PRIVATE -w)
# With VELTANE_SANITIZE_JUCE off, JUCE's modules are compiled without the
# sanitizers (and linked with them like the rest). AddressSanitizer and
# UndefinedBehaviorSanitizer accept uninstrumented code beside instrumented
# code: our own code stays checked, and allocations and frees in JUCE still go
# through the sanitizer's allocator, while the module objects compile far
# faster. Not for ThreadSanitizer: it would miss JUCE's atomics and could report
# races that are none.
option(VELTANE_SANITIZE_JUCE "Compile JUCE's modules with the sanitizers of VELTANE_SANITIZE" ON)
if(VELTANE_SANITIZE AND NOT VELTANE_SANITIZE_JUCE)
  if(VELTANE_SANITIZE MATCHES "thread")
    message(FATAL_ERROR "VELTANE_SANITIZE_JUCE=OFF is for AddressSanitizer and UndefinedBehaviorSanitizer, not ThreadSanitizer")
  endif()
  target_compile_options(trel-juce PRIVATE -fno-sanitize=all)
endif()
target_link_libraries(trel-juce PUBLIC PkgConfig::VELTANE_JUCE_DEPS
  Threads::Threads ${CMAKE_DL_LIBS} rt)
# The module translation units are large; a unity build would only serialise
# them on a two-core machine, so keep them separate.
set_target_properties(trel-juce PROPERTIES UNITY_BUILD OFF)

# Identity macros that JUCE's plug-in client wrappers (the standalone
# application among them) read at compile time. Only the translation unit that
# compiles a wrapper needs them; trel-juce itself is built without them so the
# standalone application and the CLAP library can share it.
function(veltane_juce_plugin_definitions target)
  math(EXPR _code "(${PROJECT_VERSION_MAJOR} << 16) + (${PROJECT_VERSION_MINOR} << 8) + ${PROJECT_VERSION_PATCH}"
       OUTPUT_FORMAT HEXADECIMAL)
  target_compile_definitions(${target} PRIVATE
    JucePlugin_Name="Veltane"
    JucePlugin_Desc="Stereo tape saturation, wow and flutter, hiss and tone"
    JucePlugin_Manufacturer="Orbisk Audio"
    JucePlugin_ManufacturerWebsite=""
    JucePlugin_ManufacturerEmail=""
    JucePlugin_ManufacturerCode=0x4f726273
    JucePlugin_PluginCode=0x566c746e
    JucePlugin_IsSynth=0
    JucePlugin_WantsMidiInput=0
    JucePlugin_ProducesMidiOutput=0
    JucePlugin_IsMidiEffect=0
    JucePlugin_EditorRequiresKeyboardFocus=0
    JucePlugin_Version=${PROJECT_VERSION}
    JucePlugin_VersionString="${PROJECT_VERSION}"
    JucePlugin_VersionCode=${_code}
    JucePlugin_VSTUniqueID=JucePlugin_PluginCode
    JucePlugin_Enable_IAA=0
    JucePlugin_Enable_ARA=0
    JucePlugin_Build_VST=0
    JucePlugin_Build_VST3=0
    JucePlugin_Build_AU=0
    JucePlugin_Build_AUv3=0
    JucePlugin_Build_AAX=0
    JucePlugin_Build_LV2=0
    JucePlugin_Build_Unity=0
    ${ARGN})
endfunction()
