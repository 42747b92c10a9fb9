#include "clap/clap_processor_wrapper.h"

#include "clap/editor_wrapper_component.h"
#include "clap/juce_event_loop.h"
#include "engine/processor/veltane_processor.h"
#include "kit/message_loop.h"

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <type_traits>

namespace
{
    const char* const features[] = { CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, nullptr };

    /// Marks the library this code lives in as never to be unloaded.
    void keepThisLibraryLoaded()
    {
        Dl_info info {};

        if (dladdr (reinterpret_cast<void*> (&keepThisLibraryLoaded), &info) != 0 && info.dli_fname != nullptr)
            dlopen (info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

const clap_plugin_descriptor_t ClapProcessorWrapper::desc = {
    CLAP_VERSION_INIT,
    "com.quenmor-audio.veltane",
    "Veltane",
    "Quenmor Audio",
    "",
    "",
    "",
    "0.0.1",
    "Veltane",
    features,
};

void ClapProcessorWrapper::copyToHostBuffer (const juce::String& text, char* dest, size_t destSize)
{
    if (dest == nullptr || destSize == 0)
        return;

    const auto* src = text.toRawUTF8();
    size_t n = std::strlen (src);

    if (n >= destSize)
    {
        n = destSize - 1;

        // Step back over continuation bytes so no character is split.
        while (n > 0 && (static_cast<unsigned char> (src[n]) & 0xC0) == 0x80)
            --n;
    }

    std::memcpy (dest, src, n);
    dest[n] = 0;
}

static_assert (ClapProcessorWrapper::maximumSampleRate == performer::Veltane::maxFrequency,
               "activate refuses exactly the rates the tape processor refuses");
static_assert (std::is_trivially_default_constructible_v<ClapProcessorWrapper::ParamQueueRecord>,
               "the queue's records must stay unwritten until used");

//==============================================================================
ClapProcessorWrapper::ClapProcessorWrapper (const clap_host_t* host, std::unique_ptr<juce::AudioProcessor> p)
    : clap::checked::Plugin (&desc, host),
      processor (std::move (p)),
      paramQueueRecords (new std::array<ParamQueueRecord, paramQueueCapacity>)   // not value-initialised
{
    processor->setRateAndBufferSizeDetails (0, 0);
    processor->setPlayHead (this);
    processor->addListener (this);

    processorProperties = dynamic_cast<clap_processor_extensions::clap_properties*> (processor.get());

    buildParameterMaps();
    updateTakesNotes();

    // The state a host starts from: a new instance is not modified.
    storedPartKnownToHost = storedPartOfState();

    juce::LinuxEventLoopInternal::registerLinuxEventLoopListener (*this);
}

ClapProcessorWrapper::~ClapProcessorWrapper()
{
    // The processor outlives the maps below: detach first, so that no late
    // change notice or play-head query reaches a half-destroyed wrapper.
    processor->removeListener (this);
    processor->setPlayHead (nullptr);

    if (timerRegistered)
        hostProxy().timerSupportUnregister (hostTimerId);

    juce::LinuxEventLoopInternal::deregisterLinuxEventLoopListener (*this);
    unregisterFds();
}

void ClapProcessorWrapper::release() noexcept
{
    const clap_wrapper::HostCall call;

    // Called on another thread than the main thread (the host's mistake,
    // already logged), nothing here may call the host's main-thread
    // functions: the host lets go of the instance as destroy returns, and its
    // timer and descriptors are its own to forget with it.
    if (! isOnMessageThread())
    {
        timerRegistered = false;
        registeredFds.clear();
        hostProxy().detach();
    }

    // With the editor still there, the teardown would take GTK and WebKit
    // down on a thread they do not belong to, which ends the process.
    if (editorWrapper != nullptr && ! isOnMessageThread())
        finishDestroyOnMessageThread();
    else
        delete this;
}

namespace
{
    /// An instance whose destroy came from another thread; null once its
    /// teardown has run on the main thread.
    using DeferredDestroy = std::shared_ptr<std::atomic<ClapProcessorWrapper*>>;

    std::mutex deferredDestroysLock;
    std::vector<DeferredDestroy> deferredDestroys;
}

void ClapProcessorWrapper::finishDestroyOnMessageThread() noexcept
{
    // The host hears nothing from this instance afterwards.
    processor->removeListener (this);

    // The rest runs when the main thread next dispatches GLib's default context
    // (a desktop host's own loop, or the pump of another instance) or JUCE's
    // messages (driven by another instance), whichever comes first, and at the
    // library's deinit at the latest: in a host with a loop of its own whose
    // last instance this was, nothing else of ours runs on the main thread
    // again. Nothing here waits for it, so a host whose main thread waits for
    // this thread cannot deadlock; until then the instance stays whole, and
    // held by the posted calls. The code they run must still be there when
    // they run, even if the host unloads the library meanwhile.
    keepThisLibraryLoaded();

    try
    {
        auto instance = std::make_shared<std::atomic<ClapProcessorWrapper*>> (this);

        {
            const std::scoped_lock l (deferredDestroysLock);
            deferredDestroys.push_back (instance);
        }

        auto finish = [instance] { completeDeferredDestroy (*instance); };
        kit::messageloop::postMessage (finish);
        juce::MessageManager::callAsync (finish);
    }
    catch (...)
    {
        // Without memory for the calls the instance is left as it is.
    }
}

void ClapProcessorWrapper::completeDeferredDestroy (std::atomic<ClapProcessorWrapper*>& instance) noexcept
{
    if (! isOnMessageThread())
        return;

    if (auto* wrapper = instance.exchange (nullptr))
    {
        wrapper->guiDestroy();
        delete wrapper;
    }

    const std::scoped_lock l (deferredDestroysLock);
    std::erase_if (deferredDestroys, [] (auto& d) { return d->load() == nullptr; });
}

void ClapProcessorWrapper::finishDeferredDestroys() noexcept
{
    if (! isOnMessageThread())
        return;

    std::vector<DeferredDestroy> pending;

    {
        const std::scoped_lock l (deferredDestroysLock);
        pending = deferredDestroys;
    }

    for (auto& instance : pending)
        completeDeferredDestroy (*instance);
}

//==============================================================================
bool ClapProcessorWrapper::init() noexcept
{
    const clap_wrapper::HostCall call;

    timerRegistered = hostProxy().timerSupportRegister (20, &hostTimerId);

    // JUCE registered its descriptors (the message queue's socket among them)
    // before this instance existed; the host must watch them from now on.
    fdCallbacksChanged();

    try
    {
        auto layout = processor->getBusesLayout();
        processor->setBusesLayout (layout);
    }
    catch (...)
    {
        // The layout stays as it was; init itself cannot fail on it.
    }

    return true;
}

bool ClapProcessorWrapper::activate (double sampleRate, uint32_t, uint32_t maxFrames) noexcept
{
    const clap_wrapper::HostCall call;

    // Faults that are still unreported go out now. A kind reported once is
    // not reported again by this instance, in this activation or a later one.
    reportHostFaults();

    // The tape processor refuses a rate above its highest, and the patch would
    // then play silence: the host hears of it now, and can offer another rate.
    if (! (sampleRate <= maximumSampleRate))
    {
        std::ostringstream text;
        text << "The plugin cannot run at a sample rate of " << sampleRate << " Hz; the highest it runs at is "
             << maximumSampleRate << " Hz. Activation refused.";
        hostProxy().log (CLAP_LOG_ERROR, text.str());
        return false;
    }

    try
    {
        const auto blockSize = static_cast<int> (maxFrames);
        processor->setRateAndBufferSizeDetails (sampleRate, blockSize);
        processor->prepareToPlay (sampleRate, blockSize);
        midiBuffer.ensureSize (midiBufferBytes);
        midiBuffer.clear();
        updateTakesNotes();

        // Left uninitialised: only the frames of a block are written and read.
        // Without the memory, inputs beyond the outputs are not handed over.
        const auto copies = static_cast<uint32_t> (std::max (0, processor->getTotalNumInputChannels()));
        inputCopies.reset (new (std::nothrow) float[static_cast<size_t> (copies) * maxFrames]);
        inputCopyChannels = inputCopies != nullptr ? copies : 0;
        maxFramesCount = maxFrames;
    }
    catch (...)
    {
        return false;
    }

    if (processorProperties != nullptr)
        processorProperties->is_active = true;

    return true;
}

void ClapProcessorWrapper::deactivate() noexcept
{
    const clap_wrapper::HostCall call;

    reportHostFaults();

    if (processorProperties != nullptr)
        processorProperties->is_active = false;
}

bool ClapProcessorWrapper::startProcessing() noexcept
{
    if (processorProperties != nullptr)
        processorProperties->is_processing = true;

    return true;
}

void ClapProcessorWrapper::stopProcessing() noexcept
{
    if (processorProperties != nullptr)
        processorProperties->is_processing = false;
}

void ClapProcessorWrapper::reset() noexcept
{
    processor->reset();
}

void ClapProcessorWrapper::onMainThread() noexcept
{
    const clap_wrapper::HostCall call;

    reportHostFaults();
    markDirtyIfStoredStateChanged();
}

bool ClapProcessorWrapper::isOnMessageThread() noexcept
{
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    return messageManager != nullptr && messageManager->isThisTheMessageThread();
}

//==============================================================================
uint32_t ClapProcessorWrapper::latencyGet() noexcept
{
    return static_cast<uint32_t> (std::max (0, processor->getLatencySamples()));
}

uint32_t ClapProcessorWrapper::tailGet() noexcept
{
    if (! isActive())
        return 0;

    const double frames = std::nearbyint (sampleRate() * processor->getTailLengthSeconds() + 1.5e-8);

    if (! (frames > 0.0))
        return 0;

    if (frames >= static_cast<double> (std::numeric_limits<uint32_t>::max()))
        return std::numeric_limits<uint32_t>::max();

    return static_cast<uint32_t> (frames);
}

bool ClapProcessorWrapper::renderSetMode (clap_plugin_render_mode mode) noexcept
{
    processor->setNonRealtime (mode != CLAP_RENDER_REALTIME);
    return true;
}

void ClapProcessorWrapper::trackInfoChanged() noexcept
{
    const clap_wrapper::HostCall call;

    clap_track_info_t info {};

    if (! hostProxy().trackInfoGet (&info))
        return;

    try
    {
        juce::AudioProcessor::TrackProperties properties;

        if ((info.flags & CLAP_TRACK_INFO_HAS_TRACK_NAME) != 0)
            properties.name = juce::String::fromUTF8 (info.name, static_cast<int> (strnlen (info.name, sizeof (info.name))));

        if ((info.flags & CLAP_TRACK_INFO_HAS_TRACK_COLOR) != 0)
            properties.colour = juce::Colour (info.color.red, info.color.green, info.color.blue, info.color.alpha);

        processor->updateTrackProperties (properties);
    }
    catch (...)
    {
    }
}

//==============================================================================
uint32_t ClapProcessorWrapper::audioPortsCount (bool isInput) noexcept
{
    return static_cast<uint32_t> (std::max (0, processor->getBusCount (isInput)));
}

bool ClapProcessorWrapper::audioPortsInfo (uint32_t index, bool isInput, clap_audio_port_info_t* info) noexcept
{
    auto* bus = processor->getBus (isInput, static_cast<int> (index));

    if (bus == nullptr || info == nullptr)
        return false;

    info->id = isInput ? index + 0x8000u : index + 1u;
    copyToHostBuffer (bus->getName(), info->name, sizeof (info->name));

    info->flags = index == 0 ? uint32_t (CLAP_AUDIO_PORT_IS_MAIN) : 0u;

    if (processor->supportsDoublePrecisionProcessing())
        info->flags |= CLAP_AUDIO_PORT_SUPPORTS_64BITS | CLAP_AUDIO_PORT_PREFERS_64BITS
                        | CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE;

    const auto& set = bus->getCurrentLayout();
    info->channel_count = static_cast<uint32_t> (set.size());
    info->port_type = set == juce::AudioChannelSet::mono()     ? CLAP_PORT_MONO
                    : set == juce::AudioChannelSet::stereo()   ? CLAP_PORT_STEREO
                                                               : nullptr;

    if (processor->getBus (! isInput, static_cast<int> (index)) != nullptr)
        info->in_place_pair = isInput ? index + 1u : index + 0x8000u;
    else
        info->in_place_pair = CLAP_INVALID_ID;

    return true;
}

uint32_t ClapProcessorWrapper::notePortsCount (bool isInput) noexcept
{
    if (isInput)
    {
        updateTakesNotes();
        return takesNotes.load (std::memory_order_relaxed) ? 1u : 0u;
    }

    return processor->producesMidi() ? 1u : 0u;
}

void ClapProcessorWrapper::updateTakesNotes() noexcept
{
    takesNotes.store (processor->acceptsMidi(), std::memory_order_relaxed);
}

bool ClapProcessorWrapper::notePortsInfo (uint32_t index, bool isInput, clap_note_port_info_t* info) noexcept
{
    if (index >= notePortsCount (isInput) || info == nullptr)
        return false;

    info->id = isInput ? 32u : 4u;
    info->supported_dialects = CLAP_NOTE_DIALECT_MIDI;

    if (processor->supportsMPE())
        info->supported_dialects |= CLAP_NOTE_DIALECT_MIDI_MPE;

    info->preferred_dialect = CLAP_NOTE_DIALECT_MIDI;
    copyToHostBuffer (isInput ? "JUCE Note Input" : "JUCE Note Output", info->name, sizeof (info->name));
    return true;
}

// JUCE 7's processors cannot name single notes, so the list is always empty.
uint32_t ClapProcessorWrapper::noteNameCount() noexcept                   { return 0; }
bool ClapProcessorWrapper::noteNameGet (uint32_t, clap_note_name_t*) noexcept  { return false; }

//==============================================================================
void ClapProcessorWrapper::onTimer (clap_id) noexcept
{
    const clap_wrapper::HostCall call;

    // Refused off the main thread (the pump would wait for it there).
    if (clap_wrapper::pumpJuceMessages())
    {
        reportHostFaults();

        // Changes made in the page arrive through this pump; a host that is
        // slow to answer callback requests still learns of them.
        markDirtyIfStoredStateChanged();
    }
}

void ClapProcessorWrapper::onPosixFd (int fd, clap_posix_fd_flags_t) noexcept
{
    const clap_wrapper::HostCall call;

    clap_wrapper::dispatchJuceFdCallback (fd);
}

void ClapProcessorWrapper::fdCallbacksChanged()
{
    unregisterFds();

    for (int fd : juce::LinuxEventLoopInternal::getRegisteredFds())
    {
        // Read and error only: JUCE's descriptors are sockets that are always
        // writable, and a write interest would make the host's poll return at
        // once, forever.
        hostProxy().posixFdSupportRegister (fd, CLAP_POSIX_FD_READ | CLAP_POSIX_FD_ERROR);
        registeredFds.push_back (fd);
    }
}

void ClapProcessorWrapper::unregisterFds()
{
    for (int fd : registeredFds)
        hostProxy().posixFdSupportUnregister (fd);

    registeredFds.clear();
}

//==============================================================================
juce::Optional<juce::AudioPlayHead::PositionInfo> ClapProcessorWrapper::getPosition() const
{
    if (transport == nullptr)
        return {};

    const auto& t = *transport;
    const auto flags = t.flags;
    constexpr double scale = static_cast<double> (CLAP_BEATTIME_FACTOR);
    juce::AudioPlayHead::PositionInfo info;

    if ((flags & CLAP_TRANSPORT_HAS_TEMPO) != 0)
        info.setBpm (t.tempo);

    if ((flags & CLAP_TRANSPORT_HAS_TIME_SIGNATURE) != 0)
        info.setTimeSignature (juce::AudioPlayHead::TimeSignature { t.tsig_num, t.tsig_denom });

    if ((flags & CLAP_TRANSPORT_HAS_BEATS_TIMELINE) != 0)
    {
        info.setPpqPosition (static_cast<double> (t.song_pos_beats) / scale);
        info.setLoopPoints (juce::AudioPlayHead::LoopPoints { static_cast<double> (t.loop_start_beats) / scale,
                                                              static_cast<double> (t.loop_end_beats) / scale });
        info.setBarCount (t.bar_number);
        info.setPpqPositionOfLastBarStart (static_cast<double> (t.bar_start) / scale);
    }

    if ((flags & CLAP_TRANSPORT_HAS_SECONDS_TIMELINE) != 0)
    {
        const double seconds = static_cast<double> (t.song_pos_seconds) / scale;
        info.setTimeInSeconds (seconds);
        info.setTimeInSamples (static_cast<int64_t> (sampleRate() * seconds));
    }

    info.setIsPlaying ((flags & CLAP_TRANSPORT_IS_PLAYING) != 0);
    info.setIsRecording ((flags & CLAP_TRANSPORT_IS_RECORDING) != 0);
    info.setIsLooping ((flags & CLAP_TRANSPORT_IS_LOOP_ACTIVE) != 0);
    return info;
}
