/*
 * Builds the processor for a patch compiled into the deliverable. create() makes a Patch with file
 * watching off, reads the buses from the processor's program description, and constructs the
 * adapter. The constructor installs an engine factory, stores default playback parameters, then
 * sets an empty state. prepareManifest points the manifest at the embedded file table and copies
 * saved parameter values into the load parameters.
 */
#include "plugin/generated_plugin.h"

#include "engine/endpoint_details.h"
#include "engine/processor/veltane_engine.h"
#include "kit/json.h"
#include "patch/patch.h"
#include "plugin/veltane_patch.h"

#include <string>
#include <utility>

namespace trel::plugin
{

template <typename PatchClass>
GeneratedPlugin<PatchClass>::GeneratedPlugin (std::shared_ptr<Patch> patchToUse, juce::AudioProcessor::BusesProperties buses)
    : Base (std::move (patchToUse), std::move (buses))
{
    // The lambda captures nothing, so each call makes an engine independent of this instance.
    this->patch->engineFactory = [] { return GeneratedEngine<typename PatchClass::Processor>::create(); };

    // The patch starts with all playback parameters 0, so this stores them; the
    // rebuild it asks for finds no manifest yet and builds nothing.
    this->pushPlaybackParams (44100.0, 128);

    // Prepares the built-in manifest and loads it synchronously.
    this->setNewState (juce::ValueTree (this->ids.Trelvo));
}

template <typename PatchClass>
GeneratedPlugin<PatchClass>::~GeneratedPlugin() = default;

template <typename PatchClass>
bool GeneratedPlugin<PatchClass>::prepareManifest (Patch::LoadParams& params, const juce::ValueTree& state)
{
    auto& manifest = params.manifest;
    manifest.compileFromSource = false;
    manifest.createEmbeddedFileFunctions (PatchClass::files);
    manifest.manifestLocation = std::string (PatchClass::manifestFile);
    manifest.name = manifest.manifestLocation;   // replaced by the manifest's own name
    manifest.reload();

    auto savedValues = state.getChildWithName (this->ids.PARAMS);

    // A state without saved values is not an error: loading continues with none.
    if (! savedValues.isValid())
        return true;

    for (const auto& child : savedValues)
    {
        const auto endpointID = child[this->ids.ID].toString();

        // Entries lacking an ID or a value are skipped. A repeated ID overwrites the earlier
        // entry, so the last one wins.
        if (endpointID.isEmpty() || ! child.hasProperty (this->ids.V))
            continue;

        // The stored value is read as a double and then narrowed to float.
        params.parameterValues[endpointID.toStdString()] = static_cast<float> (static_cast<double> (child[this->ids.V]));
    }

    return true;
}

template <typename PatchClass>
juce::AudioProcessor::BusesProperties GeneratedPlugin<PatchClass>::getBusesOfProgram()
{
    auto description = kit::json::parse (PatchClass::Processor::programDescriptionText);

    // The flag tells fromJSON whether the list describes inputs (true) or outputs (false).
    return Base::getBusesProperties (EndpointDetailsList::fromJSON (description["inputs"], true),
                                     EndpointDetailsList::fromJSON (description["outputs"], false));
}

template <typename PatchClass>
std::unique_ptr<GeneratedPlugin<PatchClass>> GeneratedPlugin<PatchClass>::create()
{
    auto patch = std::make_shared<Patch>();
    patch->watchFiles = false;
    auto buses = getBusesOfProgram();
    return std::make_unique<GeneratedPlugin> (std::move (patch), std::move (buses));
}

// Explicit instantiation, so the member definitions above need not be visible in the header.
template class GeneratedPlugin<Veltane>;

} // namespace trel::plugin
