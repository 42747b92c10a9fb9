// JUCEPluginBase: construction and destruction, the patch callbacks, playback
// parameters and buses, the descriptive answers, status and console output,
// and the audio callback.

#include "plugin/juce_plugin_base.h"

#include "plugin/generated_plugin.h"
#include "plugin/juce_plugin_editor.h"
#include "plugin/juce_plugin_parameters.h"
#include "plugin/veltane_patch.h"

#include "engine/endpoint_details.h"
#include "engine/timeline.h"
#include "kit/json.h"
#include "patch/host_block.h"
#include "patch/patch_renderer.h"
#include "plugin/web_view_patch_worker.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <sys/stat.h>

namespace trel::plugin
{

namespace
{
    /// Shown by the descriptive answers when there is no renderer or its manifest
    /// has no name.
    constexpr const char* defaultPatchName = "Trelvo Patch Loader";

    /// The plug-in description's name and manufacturer before anything is loaded.
    constexpr const char* noRendererDescriptionName = "Trelvo Patch-loader";
    constexpr const char* noRendererManufacturer = "Orbisk Audio";

    /// Milliseconds since the epoch of a file's last modification, or 0.
    juce::int64 getFileModificationTimeMs (const std::string& path)
    {
        if (path.empty())
            return 0;

        struct stat info {};

        if (::stat (path.c_str(), &info) != 0)
            return 0;

        return static_cast<juce::int64> (info.st_mtim.tv_sec) * 1000
                + static_cast<juce::int64> (info.st_mtim.tv_nsec / 1000000);
    }

    uint32_t getTotalAudioChannels (const EndpointDetailsList& endpoints)
    {
        uint32_t total = 0;

        for (auto& e : endpoints)
            total += e.getNumAudioChannels();

        return total;
    }
}

//==============================================================================
template <typename DerivedType>
JUCEPluginBase<DerivedType>::JUCEPluginBase (std::shared_ptr<Patch> patchToUse,
                                             juce::AudioProcessor::BusesProperties buses)
    : juce::AudioPluginInstance (buses),
      patch (std::move (patchToUse))
{
    jassert (patch != nullptr);

    patchChangeOnMessageThread.set ([this] { handlePatchChange(); });
    playbackParamsOnMessageThread.set ([this] (Patch::PlaybackParams params) { applyPlaybackParams (params); });
    statusToEditorOnMessageThread.set ([this] { showStatusInEditor (getStatusMessage()); });


    // The outer layer sets the wrapper type before it makes the processor.
    auto* wrapperName = juce::AudioProcessor::getWrapperTypeDescription (wrapperType);
    patch->hostDescription = wrapperName != nullptr ? wrapperName : "Undefined";

    // JUCE's suspend flag is set and cleared under the callback lock, which every
    // caller of processBlock holds for the whole call.
    patch->onPlaybackStop  = [this] { suspendProcessing (true); };
    patch->onPlaybackStart = [this] { suspendProcessing (false); };
    patch->onRendererChanged = [this] { handleRendererChanged(); };

    patch->onStatus = [this] (const Patch::Status& status)
    {
        setStatusMessage (status.statusText, status.messages.hasErrors());
    };

    patch->onOutputEvent = [this] (uint64_t, std::string_view endpointID, const kit::value::ValueView& value)
    {
        handleOutputEvent (value, endpointID);
    };

    // The stored values travel in the state blob: a change of them is a change
    // of what a host saves, which no parameter event tells it about.
    patch->onStoredStateChanged = [this]
    {
        updateHostDisplay (juce::AudioProcessorListener::ChangeDetails().withNonParameterStateChanged (true));
    };

    // Worker and source-transformer scripts run in hidden browser views.
    enableWebViewPatchWorker (*patch);
}

template <typename DerivedType>
JUCEPluginBase<DerivedType>::~JUCEPluginBase()
{
    // Handlings and status deliveries already posted to the message thread find
    // their holders empty from here on.
    patchChangeOnMessageThread.reset();
    playbackParamsOnMessageThread.reset();
    statusToEditorOnMessageThread.reset();

    patch->onRendererChanged = [] {};
    patch->unload();

    // Nothing of the patch may reach this processor any more, even if something
    // still held the patch.
    patch->onStatus = nullptr;
    patch->onOutputEvent = nullptr;
    patch->onStoredStateChanged = nullptr;
    patch->onPlaybackStop = nullptr;
    patch->onPlaybackStart = nullptr;

    patch.reset();
}

//==============================================================================
template <typename DerivedType>
juce::AudioProcessor::BusesProperties
JUCEPluginBase<DerivedType>::getBusesProperties (const EndpointDetailsList& inputs, const EndpointDetailsList& outputs)
{
    juce::AudioProcessor::BusesProperties buses;

    if (auto numInputs = getTotalAudioChannels (inputs); numInputs > 0)
        buses = buses.withInput ("in", juce::AudioChannelSet::canonicalChannelSet (static_cast<int> (numInputs)), true);

    if (auto numOutputs = getTotalAudioChannels (outputs); numOutputs > 0)
        buses = buses.withOutput ("out", juce::AudioChannelSet::canonicalChannelSet (static_cast<int> (numOutputs)), true);

    return buses;
}

template <typename DerivedType>
Patch::PlaybackParams JUCEPluginBase<DerivedType>::getPlaybackParams (double sampleRate, uint32_t blockSize) const
{
    auto channelsOfFirstBus = [this] (bool isInput) -> uint32_t
    {
        if (getBusCount (isInput) == 0)
            return 0;

        return static_cast<uint32_t> (std::max (0, getChannelCountOfBus (isInput, 0)));
    };

    return { sampleRate, blockSize, channelsOfFirstBus (true), channelsOfFirstBus (false) };
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::pushPlaybackParams (double sampleRate, uint32_t blockSize)
{
    // The layout is read on the caller's thread, where the host has just set it;
    // the patch is only ever changed, and its renderer installed, on the message
    // thread. Until a posted change arrives the current renderer keeps playing.
    const auto newParams = getPlaybackParams (sampleRate, blockSize);

    if (isMessageThread())
        applyPlaybackParams (newParams);
    else
        postToMessageThread ([holder = playbackParamsOnMessageThread, newParams] { holder (newParams); });
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::applyPlaybackParams (const Patch::PlaybackParams& newParams)
{
    auto& current = patch->playbackParams;

    // Written out rather than with ==, to make plain that a NaN rate on either
    // side counts as a change.
    const bool same = newParams.sampleRate == current.sampleRate
                       && newParams.blockSize == current.blockSize
                       && newParams.numInputChannels == current.numInputChannels
                       && newParams.numOutputChannels == current.numOutputChannels;

    if (same)
        return;

    current = newParams;
    patch->rebuild (true);
}

//==============================================================================
template <typename DerivedType>
void JUCEPluginBase<DerivedType>::setStatusMessage (const std::string& text, bool isError)
{
    {
        std::scoped_lock lock (statusLock);

        if (text == statusMessage && isError == statusIsError)
            return;

        statusMessage = text;
        statusIsError = isError;
    }

    // The editor lives on the message thread: it is only ever touched there. A
    // delivery posted from another thread shows whatever status is current when it
    // arrives, so a late one never overwrites a newer text.
    if (isMessageThread())
        showStatusInEditor (text);
    else
        postToMessageThread ([holder = statusToEditorOnMessageThread] { holder(); });
}

template <typename DerivedType>
std::string JUCEPluginBase<DerivedType>::getStatusMessage() const
{
    std::scoped_lock lock (statusLock);
    return statusMessage;
}

template <typename DerivedType>
bool JUCEPluginBase<DerivedType>::getStatusIsError() const
{
    std::scoped_lock lock (statusLock);
    return statusIsError;
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::showStatusInEditor (const std::string& text)
{
    // Editors are made and deleted on this thread, so the pointer stays valid
    // after getActiveEditor has released JUCE's active-editor lock.
    if (auto* editor = dynamic_cast<Editor*> (getActiveEditor()))
        editor->setStatusMessage (text);
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::handleRendererChanged()
{
    if (isMessageThread())
        handlePatchChange();
    else
        postToMessageThread ([holder = patchChangeOnMessageThread] { holder(); });
}

template <typename DerivedType>
bool JUCEPluginBase<DerivedType>::isMessageThread()
{
    // Without a message manager there is no other thread to hand the work to.
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    return messageManager == nullptr || messageManager->isThisTheMessageThread();
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::postToMessageThread (std::function<void()> fn)
{
    juce::MessageManager::callAsync (std::move (fn));
}

//==============================================================================
template <typename DerivedType>
std::string JUCEPluginBase<DerivedType>::getConsoleText (const kit::value::ValueView& value)
{
    if (value.isInt32())    return std::to_string (value.getInt32());
    if (value.isInt64())    return std::to_string (value.getInt64());
    if (value.isFloat32())  return std::to_string (static_cast<double> (value.getFloat32()));
    if (value.isFloat64())  return std::to_string (value.getFloat64());
    if (value.isBool())     return value.getBool() ? "true" : "false";
    if (value.isString())   return std::string (value.getString());

    return kit::json::toString (value, false);
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::handleOutputEvent (const kit::value::ValueView& value, std::string_view endpointID)
{
    if (endpointID != "console")
        return;

    auto text = getConsoleText (value);

    if (consoleOutputHandler)
    {
        consoleOutputHandler (text);
        return;
    }

    std::fwrite (text.data(), 1, text.size(), stdout);
    std::fflush (stdout);
}

//==============================================================================
template <typename DerivedType>
const juce::String JUCEPluginBase<DerivedType>::getName() const
{
    if (auto renderer = patch->getRenderer(); renderer != nullptr && ! renderer->manifest.name.empty())
        return juce::String::fromUTF8 (renderer->manifest.name.c_str());

    return defaultPatchName;
}

template <typename DerivedType>
juce::StringArray JUCEPluginBase<DerivedType>::getAlternateDisplayNames() const
{
    juce::StringArray names { getName() };

    if (auto renderer = patch->getRenderer(); renderer != nullptr && ! renderer->manifest.description.empty())
        names.add (juce::String::fromUTF8 (renderer->manifest.description.c_str()));

    return names;
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::prepareToPlay (double sampleRate, int blockSize)
{
    pushPlaybackParams (sampleRate, static_cast<uint32_t> (std::max (0, blockSize)));
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::releaseResources() {}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::processBlock (juce::AudioBuffer<double>&, juce::MidiBuffer&)
{
    // Double precision is not declared, so hosts never call this.
}

template <typename DerivedType>
double JUCEPluginBase<DerivedType>::getTailLengthSeconds() const     { return 0.0; }

template <typename DerivedType>
bool JUCEPluginBase<DerivedType>::acceptsMidi() const
{
    auto renderer = patch->getRenderer();
    return renderer == nullptr || renderer->hasMIDIInput;
}

template <typename DerivedType>
bool JUCEPluginBase<DerivedType>::producesMidi() const
{
    auto renderer = patch->getRenderer();
    return renderer != nullptr && renderer->hasMIDIOutput;
}

template <typename DerivedType>
bool JUCEPluginBase<DerivedType>::supportsMPE() const
{
    return acceptsMidi();
}

template <typename DerivedType>
bool JUCEPluginBase<DerivedType>::isMidiEffect() const
{
    auto renderer = patch->getRenderer();
    return renderer != nullptr && renderer->hasMIDIInput && renderer->totalOutputChannels == 0;
}

template <typename DerivedType>
juce::AudioProcessorEditor* JUCEPluginBase<DerivedType>::createEditor()
{
    return new Editor (*this);
}

template <typename DerivedType>
bool JUCEPluginBase<DerivedType>::hasEditor() const                  { return true; }

template <typename DerivedType>
int JUCEPluginBase<DerivedType>::getNumPrograms()                    { return 1; }

template <typename DerivedType>
int JUCEPluginBase<DerivedType>::getCurrentProgram()                 { return 0; }

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::setCurrentProgram (int)            {}

template <typename DerivedType>
const juce::String JUCEPluginBase<DerivedType>::getProgramName (int) { return "None"; }

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::changeProgramName (int, const juce::String&) {}

//==============================================================================
template <typename DerivedType>
bool JUCEPluginBase<DerivedType>::isBusesLayoutSupported (const BusesLayout& layout) const
{
    auto renderer = patch->getRenderer();

    if (renderer == nullptr)
        return true;

    auto expected = getBusesProperties (renderer->inputEndpoints, renderer->outputEndpoints);

    auto sideMatches = [] (const juce::Array<juce::AudioChannelSet>& layoutBuses,
                           const juce::Array<juce::AudioProcessor::BusProperties>& expectedBuses)
    {
        if (expectedBuses.isEmpty())
            return layoutBuses.isEmpty() || layoutBuses.getReference (0).size() == 0;

        const auto numToCheck = std::min (layoutBuses.size(), expectedBuses.size());

        for (int i = 0; i < numToCheck; ++i)
            if (layoutBuses.getReference (i).size() != expectedBuses.getReference (i).defaultLayout.size())
                return false;

        return true;
    };

    return sideMatches (layout.inputBuses, expected.inputLayouts)
        && sideMatches (layout.outputBuses, expected.outputLayouts);
}

template <typename DerivedType>
bool JUCEPluginBase<DerivedType>::applyBusLayouts (const BusesLayout& layout)
{
    const auto result = juce::AudioProcessor::applyBusLayouts (layout);
    pushPlaybackParams (getSampleRate(), static_cast<uint32_t> (std::max (0, getBlockSize())));
    return result;
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::fillInPluginDescription (juce::PluginDescription& d) const
{
    auto renderer = patch->getRenderer();
    auto& manifest = renderer != nullptr ? renderer->manifest : patch->getLastLoad().manifest;

    // Before the first load the manifest has no file functions at all.
    const auto location = manifest.fullPathFor ? manifest.fullPathFor (manifest.manifestLocation) : std::string();

    auto fromUTF8 = [] (const std::string& s) { return juce::String::fromUTF8 (s.data(), static_cast<int> (s.size())); };

    if (renderer != nullptr)
    {
        d.name = manifest.name.empty() ? juce::String (defaultPatchName) : fromUTF8 (manifest.name);
        d.descriptiveName = ! manifest.description.empty() ? fromUTF8 (manifest.description) : d.name;
        d.category = fromUTF8 (manifest.category);
        d.manufacturerName = fromUTF8 (manifest.manufacturer);
        d.version = fromUTF8 (manifest.version);
        d.lastFileModTime = juce::Time (getFileModificationTimeMs (location));
        d.isInstrument = manifest.isInstrument;
        d.uniqueId = static_cast<int> (static_cast<uint32_t> (std::hash<std::string>() (manifest.ID)));
    }
    else
    {
        d.name = noRendererDescriptionName;
        d.descriptiveName = noRendererDescriptionName;
        d.category = {};
        d.manufacturerName = noRendererManufacturer;
        d.version = {};
        d.lastFileModTime = juce::Time (0);
        d.isInstrument = true;
        d.uniqueId = 0;
    }

    auto identifier = kit::value::createObject ({});
    identifier.addMember ("ID", std::string_view (manifest.ID));
    identifier.addMember ("name", std::string_view (manifest.name));
    identifier.addMember ("location", std::string_view (location));

    d.fileOrIdentifier = fromUTF8 ("Trelvo:" + kit::json::toString (identifier, false));
    d.pluginFormatName = "Trelvo";
    d.lastInfoUpdateTime = juce::Time::getCurrentTime();
    d.deprecatedUid = d.uniqueId;
}

//==============================================================================
template <typename DerivedType>
void JUCEPluginBase<DerivedType>::processSilence (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // JUCE's clear() writes nothing when the buffer is already marked clear.
    buffer.clear();
    midi.clear();
}

namespace
{
    /// One JUCE audio callback as the patch runtime plays it: only translation.
    class JUCEHostBlock final : public Patch::HostBlock
    {
    public:
        JUCEHostBlock (juce::AudioBuffer<float>& b, juce::MidiBuffer& m, juce::AudioPlayHead* p) noexcept
            : HostBlock (b.getArrayOfWritePointers(),
                         static_cast<uint32_t> (std::max (0, b.getNumChannels())),
                         static_cast<uint32_t> (std::max (0, b.getNumSamples()))),
              buffer (b), midi (m), playHead (p) {}

        std::optional<HostTransportPosition> getTransportPosition() override
        {
            if (playHead == nullptr)
                return {};

            const auto position = playHead->getPosition();

            if (! position.hasValue())
                return {};

            HostTransportPosition host;

            if (auto timeSignature = position->getTimeSignature())
                host.timeSignature = HostTransportPosition::TimeSignature { timeSignature->numerator, timeSignature->denominator };

            if (auto bpm = position->getBpm())
                host.bpm = *bpm;

            host.isPlaying   = position->getIsPlaying();
            host.isRecording = position->getIsRecording();
            host.isLooping   = position->getIsLooping();

            if (auto time = position->getTimeInSamples())
                host.timeInSamples = *time;

            if (auto ppq = position->getPpqPosition())
                host.ppqPosition = *ppq;

            if (auto barStart = position->getPpqPositionOfLastBarStart())
                host.ppqPositionOfLastBarStart = *barStart;

            return host;
        }

        void startWriting() override
        {
            buffer.setNotClear();
        }

        void readIncomingMIDI (MIDISink& sink) override
        {
            for (const auto event : midi)
                sink.add (event.samplePosition, event.data, static_cast<uint32_t> (std::max (0, event.numBytes)));

            // The outgoing messages are added to the same buffer.
            midi.clear();
        }

        void addOutgoingMIDI (uint32_t frame, const uint8_t* bytes, uint32_t numBytes) override
        {
            midi.addEvent (bytes, static_cast<int> (numBytes), static_cast<int> (frame));
        }

    private:
        juce::AudioBuffer<float>& buffer;
        juce::MidiBuffer& midi;
        juce::AudioPlayHead* playHead;
    };
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // The suspend flag comes first: while it is set the message thread may be
    // swapping the renderer, which must not be read then.
    if (isSuspended())
        return processSilence (buffer, midi);

    JUCEHostBlock block (buffer, midi, getPlayHead());

    if (! patch->playHostBlock (block))
        processSilence (buffer, midi);
}

//==============================================================================
// The one instantiation: the members defined in this file.
template class JUCEPluginBase<GeneratedPlugin<Veltane>>;

} // namespace trel::plugin
