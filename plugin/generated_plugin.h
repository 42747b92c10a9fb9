#pragma once

// trel::plugin::GeneratedPlugin: the processor adapter bound to a patch that is
// compiled into the deliverable. PatchClass supplies
//   PatchClass::Processor      the compiled processor class (with its
//                              programDescriptionText), run by a
//                              GeneratedEngine<Processor> made for every build
//   PatchClass::files          the table of the patch's files
//   PatchClass::manifestFile   the manifest's name in that table
// Its one instantiation (GeneratedPlugin<Veltane>) is made in
// plugin/generated_plugin.cpp.

#include "plugin/juce_plugin_base.h"
#include "plugin/juce_plugin_parameters.h"

#include <memory>

namespace trel::plugin
{

template <typename PatchClass>
class GeneratedPlugin : public JUCEPluginBase<GeneratedPlugin<PatchClass>>
{
public:
    using Base = JUCEPluginBase<GeneratedPlugin<PatchClass>>;

    /// Message thread. Returns with the first renderer built and installed.
    GeneratedPlugin (std::shared_ptr<Patch>, juce::AudioProcessor::BusesProperties);
    ~GeneratedPlugin() override;

    /// Points the manifest at the compiled-in files, reads it, and collects the saved
    /// parameter values from the first "PARAMS" child of the state. The manifest
    /// reader's errors (kit::json::ParseError, std::runtime_error) pass through.
    bool prepareManifest (Patch::LoadParams&, const juce::ValueTree& state) override;

    /// The buses that the processor's program description asks for.
    static juce::AudioProcessor::BusesProperties getBusesOfProgram();

    /// A new processor with a patch of its own (file watching off).
    static std::unique_ptr<GeneratedPlugin> create();

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GeneratedPlugin)
};

} // namespace trel::plugin
