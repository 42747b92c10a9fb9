#pragma once

// trel::plugin::GeneratedPlugin: the processor adapter bound to a patch that is
// compiled into the deliverable. PatchClass supplies
//   PatchClass::Processor      the compiled processor class (with its
//                              programDescriptionText), run by a
//                              GeneratedEngine<Processor> made for every build
//   PatchClass::files          the table of the patch's files
//   PatchClass::manifestFile   the manifest's name in that table
//
// This header brings in every part of JUCEPluginBase; code that makes or uses
// the processor includes this one.

#include "plugin/juce_plugin_base.h"
#include "plugin/juce_plugin_base_impl.h"
#include "plugin/juce_plugin_editor.h"
#include "plugin/juce_plugin_parameters.h"
#include "plugin/juce_plugin_state.h"

#include "engine/endpoint_details.h"
#include "engine/processor/generated_engine.h"
#include "kit/json.h"
#include "patch/patch.h"

#include <memory>
#include <string>

namespace trel::plugin
{

template <typename PatchClass>
class GeneratedPlugin : public JUCEPluginBase<GeneratedPlugin<PatchClass>>
{
public:
    using Base = JUCEPluginBase<GeneratedPlugin<PatchClass>>;

    /// Message thread. Returns with the first renderer built and installed.
    GeneratedPlugin (std::shared_ptr<Patch> patchToUse, juce::AudioProcessor::BusesProperties buses)
        : Base (std::move (patchToUse), std::move (buses))
    {
        this->patch->engineFactory = [] { return GeneratedEngine<typename PatchClass::Processor>::create(); };

        // The patch starts with all playback parameters 0, so this stores them; the
        // rebuild it asks for finds no manifest yet and builds nothing.
        this->pushPlaybackParams (44100.0, 128);

        // Prepares the built-in manifest and loads it synchronously.
        this->setNewState (juce::ValueTree (this->ids.Trelvo));
    }

    ~GeneratedPlugin() override = default;

    /// Points the manifest at the compiled-in files, reads it, and collects the saved
    /// parameter values from the first "PARAMS" child of the state. The manifest
    /// reader's errors (kit::json::ParseError, std::runtime_error) pass through.
    bool prepareManifest (Patch::LoadParams& params, const juce::ValueTree& state) override
    {
        auto& manifest = params.manifest;
        manifest.compileFromSource = false;
        manifest.createEmbeddedFileFunctions (PatchClass::files);
        manifest.manifestLocation = std::string (PatchClass::manifestFile);
        manifest.name = manifest.manifestLocation;   // replaced by the manifest's own name
        manifest.reload();

        auto savedValues = state.getChildWithName (this->ids.PARAMS);

        if (! savedValues.isValid())
            return true;

        for (const auto& child : savedValues)
        {
            const auto endpointID = child[this->ids.ID].toString();

            if (endpointID.isEmpty() || ! child.hasProperty (this->ids.V))
                continue;

            params.parameterValues[endpointID.toStdString()] = static_cast<float> (static_cast<double> (child[this->ids.V]));
        }

        return true;
    }

    /// The buses that the processor's program description asks for.
    static juce::AudioProcessor::BusesProperties getBusesOfProgram()
    {
        auto description = kit::json::parse (PatchClass::Processor::programDescriptionText);

        return Base::getBusesProperties (EndpointDetailsList::fromJSON (description["inputs"], true),
                                         EndpointDetailsList::fromJSON (description["outputs"], false));
    }

    /// A new processor with a patch of its own (file watching off).
    static std::unique_ptr<GeneratedPlugin> create()
    {
        auto patch = std::make_shared<Patch>();
        patch->watchFiles = false;
        auto buses = getBusesOfProgram();
        return std::make_unique<GeneratedPlugin> (std::move (patch), std::move (buses));
    }

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GeneratedPlugin)
};

} // namespace trel::plugin
