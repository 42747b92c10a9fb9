#pragma once

// The adapter's member definitions, for a test that derives a processor of its
// own from JUCEPluginBase (one whose patch never loads, say). The library makes
// only the built-in patch's instantiation; a test that needs another one
// includes this in exactly one of its files.

#include "plugin/juce_plugin_base.cpp"
#include "plugin/juce_plugin_parameters.cpp"
#include "plugin/juce_plugin_state.cpp"
#include "plugin/juce_plugin_editor.cpp"
