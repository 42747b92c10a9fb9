// Parameters through the CLAP params extension, changes made in the editor or
// the patch carried to the host through the queue, the processor's change
// notices as host rescans, and the state blob through the host's streams.

#include "clap/clap_processor_wrapper.h"

#include "clap/juce_event_loop.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace
{
    /// A blob the processor recognises as a state tree but ignores: a tree of
    /// another type than its own. Handing it over makes the processor forget
    /// the blob it saw last, so the host's next load of that same blob is
    /// applied again instead of being taken for a repeat.
    const juce::MemoryBlock& getForgetLastStateBlob()
    {
        static const juce::MemoryBlock blob = []
        {
            juce::MemoryBlock b;
            juce::MemoryOutputStream out (b, false);
            juce::ValueTree ("VeltaneClapReload").writeToStream (out);
            out.flush();
            return b;
        }();

        return blob;
    }

    /// Long enough for any value text a parameter makes for a host.
    constexpr int maxValueTextLength = 256;

    /// True when the text, after leading white space, starts with a decimal
    /// number that a float can hold: a sign, digits with a point, an exponent,
    /// and anything after it (a unit). "nan", "inf" and "1e999" are no value a
    /// control can take.
    bool startsWithUsableNumber (const char* text) noexcept
    {
        auto isDigit = [] (char c) { return c >= '0' && c <= '9'; };

        while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r')
            ++text;

        const bool negative = *text == '-';

        if (*text == '+' || *text == '-')
            ++text;

        if (! (isDigit (text[0]) || (text[0] == '.' && isDigit (text[1]))))
            return false;

        double number = 0;
        const auto result = std::from_chars (text, text + std::strlen (text), number, std::chars_format::general);

        if (result.ec != std::errc())
            return false;

        return std::abs (negative ? -number : number) <= static_cast<double> (std::numeric_limits<float>::max());
    }
}

//==============================================================================
uint32_t ClapProcessorWrapper::clapIdForParameterID (const juce::String& id)
{
    return static_cast<uint32_t> (id.hashCode());
}

juce::String ClapProcessorWrapper::getParameterIDText (const juce::AudioProcessorParameter& p)
{
    // JUCE 7 knows ids only of AudioProcessorParameterWithID; hosted parameters
    // carry theirs through their own interface.
    if (auto* hosted = dynamic_cast<const juce::HostedAudioProcessorParameter*> (&p))
        return hosted->getParameterID();

    if (auto* withID = dynamic_cast<const juce::AudioProcessorParameterWithID*> (&p))
        return withID->paramID;

    return juce::String (p.getParameterIndex());
}

void ClapProcessorWrapper::buildParameterMaps()
{
    for (auto* p : processor->getParameters())
    {
        if (p == nullptr)
            continue;

        const auto id = clapIdForParameterID (getParameterIDText (*p));

        // Parameters whose ID texts hash alike share one entry, the later one's.
        if (paramsById.count (id) == 0)
            paramIdsInOrder.push_back (id);

        paramsById[id] = { p, dynamic_cast<juce::RangedAudioParameter*> (p) };
        idsByParam[p] = id;
    }

    // Map nodes keep their addresses, so the cookies handed out stay valid.
    for (auto& entry : paramsById)
        cookiesInOrder.push_back (&entry.second);

    std::sort (cookiesInOrder.begin(), cookiesInOrder.end());
}

const ClapProcessorWrapper::JUCEParameterVariant* ClapProcessorWrapper::findVariantByCookie (const void* cookie) const noexcept
{
    // Only a cookie this wrapper handed out is followed; anything else the
    // host passes is no pointer to read through.
    const auto* entry = static_cast<const JUCEParameterVariant*> (cookie);
    const auto it = std::lower_bound (cookiesInOrder.begin(), cookiesInOrder.end(), entry);
    return it != cookiesInOrder.end() && *it == entry ? entry : nullptr;
}

uint32_t ClapProcessorWrapper::clapIdFromParameterIndex (int index) const
{
    const auto& list = processor->getParameters();

    if (! juce::isPositiveAndBelow (index, list.size()) || list[index] == nullptr)
        return CLAP_INVALID_ID;

    auto* p = list[index];

    if (auto it = idsByParam.find (p); it != idsByParam.end())
        return it->second;

    return clapIdForParameterID (getParameterIDText (*p));
}

const ClapProcessorWrapper::JUCEParameterVariant* ClapProcessorWrapper::findVariantByParamId (uint32_t id) const
{
    if (auto it = paramsById.find (id); it != paramsById.end())
        return &it->second;

    return nullptr;
}

//==============================================================================
uint32_t ClapProcessorWrapper::paramsCount() noexcept
{
    return static_cast<uint32_t> (paramIdsInOrder.size());
}

bool ClapProcessorWrapper::isValidParamId (clap_id id) noexcept
{
    return paramsById.count (id) != 0;
}

bool ClapProcessorWrapper::paramsInfo (uint32_t index, clap_param_info_t* info) noexcept
{
    if (index >= paramIdsInOrder.size() || info == nullptr)
        return false;

    const auto id = paramIdsInOrder[index];
    auto* entry = findVariantByParamId (id);

    if (entry == nullptr)
        return false;

    try
    {
        auto& p = *entry->processorParam;
        std::memset (info, 0, sizeof (*info));
        info->id = id;
        info->flags = (p.isAutomatable() ? uint32_t (CLAP_PARAM_IS_AUTOMATABLE) : 0u) | (p.isBoolean() ? uint32_t (CLAP_PARAM_IS_STEPPED) : 0u);
        info->cookie = const_cast<JUCEParameterVariant*> (entry);
        copyToHostBuffer (p.getName (CLAP_NAME_SIZE), info->name, sizeof (info->name));

        // The group path from the outermost group in: "/outer/inner"; empty
        // for a parameter that sits in no group.
        juce::String module;

        for (auto* g : processor->getParameterTree().getGroupsForParameter (&p))
            module << "/" << g->getName();

        copyToHostBuffer (module, info->module, sizeof (info->module));
        info->min_value = 0.0;
        info->max_value = 1.0;
        info->default_value = p.getDefaultValue();
    }
    catch (...)
    {
        return false;
    }

    return true;
}

bool ClapProcessorWrapper::paramsValue (clap_id id, double* value) noexcept
{
    auto* entry = findVariantByParamId (id);

    if (entry == nullptr || value == nullptr)
        return false;

    *value = entry->processorParam->getValue();
    return true;
}

bool ClapProcessorWrapper::paramsValueToText (clap_id id, double value, char* display, uint32_t size) noexcept
{
    auto* entry = findVariantByParamId (id);

    if (entry == nullptr || display == nullptr || size == 0)
        return false;

    try
    {
        copyToHostBuffer (entry->processorParam->getText (static_cast<float> (value), static_cast<int> (size)), display, size);
    }
    catch (...)
    {
        return false;
    }

    return true;
}

bool ClapProcessorWrapper::paramsTextToValue (clap_id id, const char* display, double* value) noexcept
{
    auto* entry = findVariantByParamId (id);

    if (entry == nullptr || display == nullptr || value == nullptr)
        return false;

    try
    {
        // A parameter reads text that holds no number as its default, so a
        // typo in the host's field would reset the control: such text is
        // refused unless it is one of the parameter's own texts (an option's
        // name), read back the same.
        const auto& param = *entry->processorParam;
        const auto text = juce::String::fromUTF8 (display);
        const auto v = param.getValueForText (text);

        if (! std::isfinite (v))
            return false;

        if (! startsWithUsableNumber (display)
             && ! param.getText (v, maxValueTextLength).trim().equalsIgnoreCase (text.trim()))
            return false;

        *value = v;
    }
    catch (...)
    {
        return false;
    }

    return true;
}

void ClapProcessorWrapper::paramsFlush (const clap_input_events_t* in, const clap_output_events_t* out) noexcept
{
    if (isUsableEventList (in))
    {
        const auto n = in->size (in);

        for (uint32_t i = 0; i < n; ++i)
            handleEvent (in->get (in, i), 0);
    }

    // After the host's changes, as in process: what the host is told is what
    // the parameters hold once its own changes are in.
    pushUIQueueToOutputEvents (out);

    // A flush outside processing runs on the main thread, which may log at once.
    if (! isActive())
        reportHostFaults();
}

//==============================================================================
void ClapProcessorWrapper::handleParameterChangeEvent (const clap_event_param_value_t& e) noexcept
{
    const auto* entry = e.cookie != nullptr ? findVariantByCookie (e.cookie) : nullptr;

    if (entry == nullptr)
        entry = findVariantByParamId (e.param_id);

    if (entry == nullptr || entry->processorParam == nullptr)
    {
        noteHostFault (HostFault::unknownParameter);
        return;
    }

    // A NaN is no value; an infinity lies beyond one end of the normalised range.
    if (! std::isfinite (e.value))
    {
        noteHostFault (HostFault::nonFiniteValue);

        if (std::isnan (e.value))
            return;
    }

    auto& p = *entry->processorParam;
    const auto v = std::isinf (e.value) ? (e.value > 0 ? 1.0f : 0.0f) : static_cast<float> (e.value);

    if (v == p.getValue())
        return;

    // Listener calls on this thread while the change is applied are the host's
    // own change and must not travel back to it.
    const auto previous = hostChangeThread.exchange (std::this_thread::get_id());
    p.setValue (v);
    p.sendValueChangedMessageToListeners (v);
    hostChangeThread.store (previous);
}

bool ClapProcessorWrapper::isHostChangeOnThisThread() const noexcept
{
    return hostChangeThread.load() == std::this_thread::get_id();
}

void ClapProcessorWrapper::queueForHost (uint32_t type, uint32_t id, float value) noexcept
{
    // Writers may be on several threads; the reader (process or flush) never
    // waits. A value change never waits for another writer either (it may come
    // from the audio thread, which may have preempted that writer): one that
    // finds the queue being written leaves the host owed every current value,
    // which the reader then sends. A gesture has no current value to resend,
    // and comes from the message thread, which may wait.
    if (type == CLAP_EVENT_PARAM_VALUE)
    {
        if (paramQueueWriter.test_and_set (std::memory_order_acquire))
        {
            hostOwedCurrentValues.store (true, std::memory_order_release);
            return;
        }
    }
    else
    {
        while (paramQueueWriter.test_and_set (std::memory_order_acquire))
            std::this_thread::yield();
    }

    const auto scope = paramQueue.write (1);

    if (scope.blockSize1 > 0)
        (*paramQueueRecords)[static_cast<size_t> (scope.startIndex1)] = { type, 0, id, value };
    else if (scope.blockSize2 > 0)
        (*paramQueueRecords)[static_cast<size_t> (scope.startIndex2)] = { type, 0, id, value };

    paramQueueWriter.clear (std::memory_order_release);
}

void ClapProcessorWrapper::requestHostFlush() noexcept
{
    hostProxy().paramsRequestFlush();
}

void ClapProcessorWrapper::pushUIQueueToOutputEvents (const clap_output_events_t* out) noexcept
{
    // A value is sent as the parameter holds it now, not as it was queued:
    // changes made on several threads (a page's drag and the host's own
    // automation on the audio thread) can be queued in another order than they
    // were made, and the host must end on the value the sound has.
    auto currentValueOf = [this] (uint32_t id, float queued)
    {
        auto* entry = findVariantByParamId (id);
        return entry != nullptr && entry->processorParam != nullptr ? entry->processorParam->getValue() : queued;
    };

    auto pushValue = [&] (uint32_t id, float value)
    {
        clap_event_param_value_t e {};
        e.header = { sizeof (clap_event_param_value_t), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0 };
        e.param_id = id;
        e.cookie = nullptr;
        e.note_id = -1;
        e.port_index = -1;
        e.channel = -1;
        e.key = -1;
        e.value = value;
        out->try_push (out, &e.header);
    };

    auto count = paramQueue.getNumReady();

    while (count-- > 0)
    {
        ParamQueueRecord record;

        {
            const auto scope = paramQueue.read (1);

            if (scope.blockSize1 > 0)
                record = (*paramQueueRecords)[static_cast<size_t> (scope.startIndex1)];
            else if (scope.blockSize2 > 0)
                record = (*paramQueueRecords)[static_cast<size_t> (scope.startIndex2)];
            else
                break;
        }

        if (out == nullptr || out->try_push == nullptr)
        {
            noteHostFault (HostFault::missingEventList);
            continue;
        }

        if (record.type == CLAP_EVENT_PARAM_VALUE)
        {
            pushValue (record.id, currentValueOf (record.id, record.value));
        }
        else if (record.type == CLAP_EVENT_PARAM_GESTURE_BEGIN || record.type == CLAP_EVENT_PARAM_GESTURE_END)
        {
            clap_event_param_gesture_t e {};
            e.header = { sizeof (clap_event_param_gesture_t), 0, CLAP_CORE_EVENT_SPACE_ID,
                         static_cast<uint16_t> (record.type), 0 };
            e.param_id = record.id;
            out->try_push (out, &e.header);
        }
    }

    // Values whose records found the queue being written: every parameter's
    // current value goes (a value the host has already is harmless to repeat).
    if (hostOwedCurrentValues.load (std::memory_order_acquire)
         && hostOwedCurrentValues.exchange (false, std::memory_order_acq_rel))
    {
        if (out == nullptr || out->try_push == nullptr)
        {
            noteHostFault (HostFault::missingEventList);
            return;
        }

        for (auto id : paramIdsInOrder)
            pushValue (id, currentValueOf (id, 0.0f));
    }
}

//==============================================================================
void ClapProcessorWrapper::audioProcessorParameterChanged (juce::AudioProcessor*, int index, float newValue)
{
    if (isHostChangeOnThisThread())
        return;

    queueForHost (CLAP_EVENT_PARAM_VALUE, clapIdFromParameterIndex (index), newValue);
    requestHostFlush();
}

void ClapProcessorWrapper::audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index)
{
    auto* p = processor->getParameters()[index];
    queueForHost (CLAP_EVENT_PARAM_GESTURE_BEGIN, clapIdFromParameterIndex (index), p != nullptr ? p->getValue() : 0.0f);
    requestHostFlush();
}

void ClapProcessorWrapper::audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index)
{
    auto* p = processor->getParameters()[index];
    queueForHost (CLAP_EVENT_PARAM_GESTURE_END, clapIdFromParameterIndex (index), p != nullptr ? p->getValue() : 0.0f);
    requestHostFlush();
}

void ClapProcessorWrapper::audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details)
{
    // Every renderer install reports a non-parameter state change, and so does
    // every change of the stored values; a state load waits for one to know
    // that its blob was applied.
    //
    // Whether the host's state is dirty is judged later, on the main thread:
    // most of these notices change nothing a save would write (an install for
    // a new sample rate, or the one that applies a load), and an install
    // passes through a moment without any renderer that must not count.
    if (details.nonParameterStateChanged)
    {
        stateInstalls.fetch_add (1);

        if (! storedStateCheckDue.exchange (true))
            hostProxy().requestCallback();
    }

    auto notify = [this] (auto call)
    {
        runOnMainThread ([this, call]
        {
            if (! isBeingDestroyed())
                call (hostProxy());
        });
    };

    if (details.latencyChanged)
        notify ([] (clap::checked::HostProxy& proxy) { proxy.latencyChanged(); });

    // Values are rescanned only when something other than the host changed
    // them. Values that a state load of the host's brought are its own: it
    // reads them after the load. Told of them by a rescan in the middle of
    // the load, a host that compares the values it keeps with get_value (as
    // qtractor does, before it has applied the values of its session) takes
    // every difference for the plug-in's own change and marks the session
    // modified. The load runs on the main thread, and so does every rebuild
    // that it applies.
    const bool valuesFromHost = isOnMessageThread() && applyingHostState;
    clap_param_rescan_flags rescan = 0;

    if (details.programChanged && ! valuesFromHost)
        rescan |= CLAP_PARAM_RESCAN_VALUES;

    // Information (names, ranges, flags, steps) changes with the patch alone.
    if (details.parameterInfoChanged)
        rescan |= CLAP_PARAM_RESCAN_TEXT | CLAP_PARAM_RESCAN_INFO;

    if (rescan != 0)
        notify ([rescan] (clap::checked::HostProxy& proxy) { proxy.paramsRescan (rescan); });
}

//==============================================================================
bool ClapProcessorWrapper::stateSave (const clap_ostream_t* stream) noexcept
{
    const clap_wrapper::HostCall call;

    if (processor == nullptr || stream == nullptr || stream->write == nullptr)
        return false;

    const juce::ScopedLock lock (stateLock);
    bool ok = true;

    try
    {
        stateChunk.reset();
        processor->getStateInformation (stateChunk);

        const auto* bytes = static_cast<const uint8_t*> (stateChunk.getData());
        const uint64_t total = stateChunk.getSize();
        uint64_t written = 0;

        while (written < total)
        {
            const auto n = stream->write (stream, bytes + written, total - written);

            // A stream that takes nothing would keep the save waiting forever:
            // the blob is then incomplete, which is a failed save.
            if (n <= 0 || static_cast<uint64_t> (n) > total - written)
            {
                ok = false;
                break;
            }

            written += static_cast<uint64_t> (n);
        }

        if (ok)
            storedPartKnownToHost = storedPartOf (stateChunk);
    }
    catch (...)
    {
        ok = false;
    }

    stateChunk.reset();
    return ok;
}

bool ClapProcessorWrapper::stateLoad (const clap_istream_t* stream) noexcept
{
    const clap_wrapper::HostCall call;

    if (processor == nullptr || stream == nullptr || stream->read == nullptr)
        return false;

    // The state is applied by JUCE's message loop, which runs only on the
    // main thread: elsewhere the load could only wait for it.
    if (! isOnMessageThread())
        return false;

    const juce::ScopedLock lock (stateLock);
    bool ok = true;

    try
    {
        stateChunk.reset();
        uint8_t buffer[4096];

        for (;;)
        {
            const auto n = stream->read (stream, buffer, sizeof (buffer));

            if (n == 0)
                break;

            // A negative count is the stream's error; one larger than asked is
            // as broken; a blob beyond what the processor can take is refused.
            if (n < 0 || static_cast<uint64_t> (n) > sizeof (buffer)
                 || stateChunk.getSize() + static_cast<size_t> (n) > static_cast<size_t> (std::numeric_limits<int>::max()))
            {
                ok = false;
                break;
            }

            stateChunk.append (buffer, static_cast<size_t> (n));
        }

        // Every byte the host had was read: a blob that the processor does
        // not take (empty, cut short, damaged, another plug-in's) is the
        // project's, and the user is told through the host's log.
        const auto applied = ! ok ? StateApplication::notDelivered
                           : stateChunk.getSize() == 0 ? StateApplication::refused
                                                       : applyState (stateChunk.getData(), stateChunk.getSize());
        ok = applied == StateApplication::applied;

        if (applied == StateApplication::refused)
            reportUnreadableState();

        // What the host loaded is now what it knows, also where the processor
        // kept stored values that the blob did not mention.
        if (ok)
            storedPartKnownToHost = storedPartOfState();
    }
    catch (...)
    {
        // std::bad_alloc while appending among others: the state is left as it was.
        ok = false;
    }

    stateChunk.reset();
    return ok;
}

ClapProcessorWrapper::StateApplication ClapProcessorWrapper::applyState (const void* data, size_t size)
{
    // The processor takes a blob and applies it later on the message thread;
    // it also ignores a blob equal to the last one it saw. A host's load must
    // be applied, repeat or not, and be visible to the next save, so:
    //  - a repeat is preceded by a blob that makes the processor forget the
    //    last one without changing anything;
    //  - the message that applies it is delivered here, and the load succeeds
    //    only when the processor reports the install that follows.
    //
    // Everything the processor does meanwhile is the host's doing: a host may
    // answer our callback request at once, from inside the pump, and the
    // half-applied state is not compared then; the values the load brings are
    // not announced to the host as changes of ours.
    const juce::ScopedValueSetter<bool> applying (applyingHostState, true);

    if (lastStateGiven.matches (data, size))
    {
        const auto& forget = getForgetLastStateBlob();
        processor->setStateInformation (forget.getData(), static_cast<int> (forget.getSize()));
    }

    lastStateGiven.replaceAll (data, size);

    const auto installsBefore = stateInstalls.load();
    processor->setStateInformation (data, static_cast<int> (size));

    // Delivered, the message installs a state unless the processor refused
    // the blob (its reader refuses anything but a state tree of its own).
    if (! clap_wrapper::pumpJuceMessages())
        return StateApplication::notDelivered;

    return stateInstalls.load() != installsBefore ? StateApplication::applied : StateApplication::refused;
}

void ClapProcessorWrapper::reportUnreadableState() noexcept
{
    if (std::exchange (unreadableStateReported, true))
        return;

    try
    {
        hostProxy().log (CLAP_LOG_ERROR, "Could not read the state that the host loaded (clap_plugin_state.load):"
                                         " it is empty, cut short or damaged, or not a state of this plug-in;"
                                         " the plug-in's settings stay as they were");
    }
    catch (...)
    {
    }
}

//==============================================================================
juce::MemoryBlock ClapProcessorWrapper::storedPartOf (const juce::MemoryBlock& blob)
{
    // The processor saves one value tree in which each PARAM node holds its
    // parameter's value in "V"; the rest (stored values, which parameters
    // exist, a view size) changes only with the state itself.
    auto tree = juce::ValueTree::readFromData (blob.getData(), blob.getSize());

    if (! tree.isValid())
        return blob;

    static const juce::Identifier paramsNode ("PARAMS"), paramNode ("PARAM"), valueProperty ("V");

    for (auto params : tree)
        if (params.hasType (paramsNode))
            for (auto param : params)
                if (param.hasType (paramNode))
                    param.removeProperty (valueProperty, nullptr);

    juce::MemoryBlock part;
    juce::MemoryOutputStream out (part, false);
    tree.writeToStream (out);
    out.flush();
    return part;
}

juce::MemoryBlock ClapProcessorWrapper::storedPartOfState() const
{
    juce::MemoryBlock blob;
    processor->getStateInformation (blob);
    return storedPartOf (blob);
}

void ClapProcessorWrapper::markDirtyIfStoredStateChanged() noexcept
{
    // Left due while a load is being applied: the load sets what the host
    // knows when it is done, and the next check finds nothing new.
    if (applyingHostState || isBeingDestroyed() || ! isOnMessageThread())
        return;

    if (! storedStateCheckDue.exchange (false))
        return;

    bool changed = false;

    try
    {
        const juce::ScopedLock lock (stateLock);
        auto part = storedPartOfState();
        changed = part != storedPartKnownToHost;

        if (changed)
            storedPartKnownToHost = std::move (part);
    }
    catch (...)
    {
        return;
    }

    if (changed)
        hostProxy().stateMarkDirty();
}
