#pragma once

// trel::plugin::JUCEPluginBase: the JUCE audio processor that carries one
// trel::Patch into a host. It installs the patch's callbacks, turns the host's
// sample rate, block size and bus layout into the patch's playback parameters,
// answers JUCE's descriptive questions from the patch's manifest, runs the
// audio callback, and forwards status and console output.
//
// The class is a template over the concrete class deriving from it
// (GeneratedPlugin<PatchClass>, plugin/generated_plugin.h), which supplies the
// manifest. It has one instantiation, made in the .cpp files that define its
// members, split by topic:
//   plugin/juce_plugin_base.cpp        construction, callbacks, playback
//                                      parameters, buses, descriptions, status,
//                                      console output and processBlock
//   plugin/juce_plugin_parameters.h/.cpp  Parameter, handlePatchChange and the
//                                      parameter tree
//   plugin/juce_plugin_state.cpp       the state blob, NewStateMessage,
//                                      setNewState, convertVarToValue
//   plugin/juce_plugin_editor.h/.cpp   Editor
//
// Threads: construction, destruction, setNewState, the patch-change handling
// and the editor run on the message thread. processBlock runs on the audio
// thread under the processor's callback lock; suspending and resuming
// processing take the same lock, so a renderer is never released while the
// audio thread is inside processBlock. Anything the patch reports from another
// thread (a renderer change or a status after a build off the message thread)
// is posted to the message thread through holders this processor empties when
// it is destroyed, so late deliveries do nothing.

#include "kit/audio_block.h"
#include "kit/threading.h"
#include "kit/value.h"
#include "patch/patch.h"
#include "plugin/glib_pump.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace trel
{
struct EndpointDetailsList;
}

namespace trel::plugin
{

template <typename DerivedType>
class JUCEPluginBase : public juce::AudioPluginInstance,
                       public juce::MessageListener
{
public:
    JUCEPluginBase (std::shared_ptr<Patch>, juce::AudioProcessor::BusesProperties);
    ~JUCEPluginBase() override;

    //==============================================================================
    /// One host parameter per patch parameter (declared in plugin/juce_plugin_parameters.h).
    class Parameter;

    /// The processor's editor (plugin/juce_plugin_editor.h/.cpp). The
    /// processor reaches it only through setStatusMessage (text) and
    /// onPatchChanged (forceReload), on the message thread.
    class Editor;

    /// The state tree posted from setStateInformation to the message thread
    /// (defined in plugin/juce_plugin_state.cpp).
    struct NewStateMessage;

    /// Builds the group tree of the host parameters during one createParameterTree
    /// (defined in plugin/juce_plugin_parameters.cpp).
    struct ParameterTreeBuilder;

    /// The names used in the state tree.
    struct IDs
    {
        const juce::Identifier Trelvo     { "Trelvo" },
                               PARAMS     { "PARAMS" },
                               PARAM      { "PARAM" },
                               ID         { "ID" },
                               V          { "V" },
                               STATE      { "STATE" },
                               VALUE      { "VALUE" },
                               location   { "location" },
                               key        { "key" },
                               value      { "value" },
                               viewWidth  { "viewWidth" },
                               viewHeight { "viewHeight" };
    };

    //==============================================================================
    /// The buses of a program: one input bus "in" with the summed audio channels of
    /// the input endpoints, one output bus "out" likewise; a side with no channels
    /// gets no bus. Both enabled, with JUCE's canonical set for their count.
    static juce::AudioProcessor::BusesProperties getBusesProperties (const EndpointDetailsList& inputs,
                                                                     const EndpointDetailsList& outputs);

    /// {rate, block size, channels of the first input bus, of the first output bus}
    /// of the current layout (0 for a side without buses).
    Patch::PlaybackParams getPlaybackParams (double sampleRate, uint32_t blockSize) const;

    /// Stores a new playback configuration in the patch and rebuilds synchronously
    /// when anything differs from the patch's current one. On the message thread
    /// that happens at once; from any other thread it is posted there.
    void pushPlaybackParams (double sampleRate, uint32_t blockSize);

    /// Remembers the status and shows it in the editor. Any thread: off the message
    /// thread the editor is reached through a post to the message thread.
    void setStatusMessage (const std::string& text, bool isError);

    /// The last status text and its error flag (a consistent pair).
    std::string getStatusMessage() const;
    bool getStatusIsError() const;

    //==============================================================================
    // juce::AudioProcessor / juce::AudioPluginInstance
    const juce::String getName() const override;
    juce::StringArray getAlternateDisplayNames() const override;
    void prepareToPlay (double sampleRate, int blockSize) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlock (juce::AudioBuffer<double>&, juce::MidiBuffer&) override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool supportsMPE() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int) override;
    const juce::String getProgramName (int) override;
    void changeProgramName (int, const juce::String&) override;
    void getStateInformation (juce::MemoryBlock&) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout&) const override;
    bool applyBusLayouts (const BusesLayout&) override;
    void fillInPluginDescription (juce::PluginDescription&) const override;

    /// Fills in the manifest (and the saved parameter values of a state tree) that
    /// the next load uses. Message thread. May throw the manifest reader's errors.
    virtual bool prepareManifest (Patch::LoadParams&, const juce::ValueTree& state) = 0;

    // juce::MessageListener: delivers a NewStateMessage.
    void handleMessage (const juce::Message&) override;

    //==============================================================================
    // Host parameters (plugin/juce_plugin_parameters.cpp). Message thread.
    void handlePatchChange();
    void createParameterTree();

    // State (plugin/juce_plugin_state.cpp).
    void setNewState (const juce::ValueTree&);
    static kit::value::Value convertVarToValue (const juce::var&);

    /// Text of a console event value, as the console output prints it.
    static std::string getConsoleText (const kit::value::ValueView&);

    //==============================================================================
    // Fields, in declaration order.
    std::function<void (const std::string&)> consoleOutputHandler;
    std::function<void (JUCEPluginBase&)> afterPatchChange;
    std::shared_ptr<Patch> patch;
    std::string statusMessage;
    bool statusIsError = false;
    uint64_t lastStateHash = 0;
    std::vector<Parameter*> hostParameters;
    // The number of parameters of the renderer the host parameters were last
    // bound to (message thread).
    size_t boundParameterCount = 0;
    // Written on the message thread, read by saves on any host thread.
    std::atomic<int32_t> savedViewWidth { 0 }, savedViewHeight { 0 };
    const IDs ids;

private:
    // Runs handlePatchChange on the message thread; emptied at destruction so
    // that handlings posted from another thread do nothing once we are gone.
    kit::threading::ThreadSafeFunctor<void()> patchChangeOnMessageThread;

    // Applies playback parameters pushed from a host thread on the message thread;
    // emptied at destruction like the one above.
    kit::threading::ThreadSafeFunctor<void (Patch::PlaybackParams)> playbackParamsOnMessageThread;

    // Shows the current status text in the editor on the message thread; emptied
    // at destruction like the one above.
    kit::threading::ThreadSafeFunctor<void()> statusToEditorOnMessageThread;

    // Guards statusMessage and statusIsError: a synchronous load off the message
    // thread reports its status on its own thread.
    mutable std::mutex statusLock;

    // Keeps GLib's default main context dispatched on the message thread while any
    // processor exists.
    GLibPump::Ref glibPump;

    // Set once the log has said why this processor's editor shows no web
    // view (message thread).
    bool toldWhyNoWebView = false;

    void applyPlaybackParams (const Patch::PlaybackParams&);
    void handleRendererChanged();
    void handleOutputEvent (const kit::value::ValueView&, std::string_view endpointID);
    void showStatusInEditor (const std::string& text);

    static bool isMessageThread();
    static void postToMessageThread (std::function<void()>);

    void processSilence (juce::AudioBuffer<float>&, juce::MidiBuffer&);

    JUCE_DECLARE_NON_COPYABLE (JUCEPluginBase)
};

} // namespace trel::plugin
