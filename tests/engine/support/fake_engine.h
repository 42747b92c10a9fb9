/*
 * FakeEngine stands in for a compiled engine. makeEngine wraps it in a trel::Engine and optionally
 * loads and links it, and every FakePerformer it creates holds the same FakeState as the test. A
 * test fills FakeState (endpoints, data sizes, output streams and events, failure switches) before
 * building, then drives the performer and reads back calls, callbackResults and lifeLog. Each
 * recording override of FakePerformer appends a Call through log before doing anything else, so
 * calls keeps the order of the calls, including one that then throws. Setting record to false
 * stops both calls and callbackResults from growing.
 */
#pragma once

// A fake engine and performer for driving AudioMIDIPerformer in tests. The engine
// describes whatever endpoints a test lists (handle = position + 1, inputs first)
// and its performers record every call into a shared FakeState. Output streams
// produce a known pattern: endpoint handle h, channel c, frame f of the piece ->
// h * 1000 + c * 100 + f.

#include "common/stub_engine.h"
#include "engine/engine.h"
#include "engine/engine_interfaces.h"
#include "kit/com.h"

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fake
{

using trel::EndpointHandle;
using trel::Result;

using stub_engine::float32Type;
using stub_engine::float64Type;
using stub_engine::int32Type;
using stub_engine::stereoFloat;
using stub_engine::stereoDouble;
using stub_engine::int32x4Type;
using stub_engine::midiType;
using stub_engine::EndpointSpec;

// Built again on every getProgramDetails call, so the description always reflects state->endpoints
// as they are at that moment.
inline std::string makeProgramDescription (const std::vector<EndpointSpec>& endpoints)
{
    return stub_engine::describeProgram (endpoints, "Fake");
}

// One recorded performer call. what is the method name, and handle is 0 for setBlockSize and
// advance.
struct Call
{
    std::string what;
    EndpointHandle handle = 0;
    uint32_t number = 0;             // frames, type index or ramp frames
    std::vector<uint8_t> data;       // event/value bytes, or input frames

    // Reads the index-th T from data with memcpy, so no alignment is needed. For example,
    // get<float>(1) reads bytes 4 to 7. data must hold at least (index + 1) * sizeof (T) bytes,
    // and that is not checked here.
    template <typename T>
    T get (size_t index = 0) const
    {
        T v;
        std::memcpy (&v, data.data() + index * sizeof (T), sizeof (T));
        return v;
    }
};

// One event that iterateOutputEvents passes to the callback, with its type index, frame and
// payload.
struct OutputEvent
{
    uint32_t typeIndex = 0;
    uint32_t frame = 0;
    std::vector<uint8_t> data;
};

struct FakeState
{
    std::vector<EndpointSpec> endpoints;

    // Returned as they are by getMaximumBlockSize and getEventBufferSize, so a test can set the
    // limits the performer reports.
    uint32_t maximumBlockSize = 512;
    uint32_t eventBufferSize = 32;
    /// Sizes of the data an event or value of each handle carries (for recording).
    std::map<EndpointHandle, uint32_t> inputDataSizes;
    /// Output streams: channel count and whether frames are double.
    std::map<EndpointHandle, std::pair<uint32_t, bool>> outputStreams;
    /// Events every advance produces, per output handle.
    std::map<EndpointHandle, std::vector<OutputEvent>> outputEvents;
    /// Results the iteration callback gave, per handle.
    std::map<EndpointHandle, std::vector<bool>> callbackResults;

    // When false, log returns at once and iterateOutputEvents adds nothing to callbackResults.
    bool record = true;
    /// Overwrites the first 4 bytes of every output event with the number of the
    /// advance that produced it (counted from 1), so a consumer can spot loss.
    bool stampOutputEvents = false;
    // The default -1 never matches, because advanceCount starts at 0 and only counts up. A value
    // of 0 makes the first advance throw.
    int throwOnAdvance = -1;         // the advance (counted from 0) that throws
    // Makes the chosen advance throw the int 42 instead of std::runtime_error, to exercise
    // catch-all handling.
    bool throwNonStandard = false;
    // Incremented by every advance, including one that throws. iterateOutputEvents uses it as the
    // stamp.
    int advanceCount = 0;
    /// Called with every input event the performer is given, after it is recorded
    /// (on the audio thread, in the middle of the block's input).
    std::function<void (const Call&)> onInputEvent;
    // Last value given to setBlockSize; advance records it as its number.
    uint32_t blockSize = 0;
    std::vector<Call> calls;
    // Optional; each destructor appends a line, so a test can see the order in which performer and
    // engine are destroyed.
    std::vector<std::string>* lifeLog = nullptr;

    // Returns 0 for an id that is not listed; with duplicate ids the first match wins. Example:
    // endpoints [output "o", input "i"] give "i" = 1 and "o" = 2.
    EndpointHandle handleOf (std::string_view id) const
    {
        std::vector<const EndpointSpec*> ordered;

        for (auto& e : endpoints) if (e.isInput)   ordered.push_back (&e);
        for (auto& e : endpoints) if (! e.isInput) ordered.push_back (&e);

        for (size_t i = 0; i < ordered.size(); ++i)
            if (ordered[i]->id == id)
                return static_cast<EndpointHandle> (i + 1);

        return 0;
    }

    // The pointers point into calls and stop being valid once calls grows again.
    std::vector<const Call*> callsNamed (std::string_view what) const
    {
        std::vector<const Call*> result;

        for (auto& c : calls)
            if (c.what == what)
                result.push_back (&c);

        return result;
    }

    std::vector<std::string> callNames() const
    {
        std::vector<std::string> names;

        for (auto& c : calls)
            names.push_back (c.what);

        return names;
    }

    static float outputSample (EndpointHandle h, uint32_t channel, uint32_t frame)
    {
        return stub_engine::outputSample (h, channel, frame);
    }
};

class FakePerformer final : public stub_engine::PerformerStub<FakePerformer>
{
public:
    explicit FakePerformer (std::shared_ptr<FakeState> s) : state (std::move (s)) {}

    ~FakePerformer() override
    {
        if (state->lifeLog != nullptr)
            state->lifeLog->push_back ("performer destroyed");
    }

    Result setBlockSize (uint32_t n) override
    {
        state->blockSize = n;
        log ("setBlockSize", 0, n, nullptr, 0);
        return Result::ok;
    }

    // The recorded byte count assumes float samples: 1 channel when the input's type is
    // float32Type, otherwise 2. So 64 frames of a stereo input record 64 * 2 * 4 = 512 bytes.
    Result setInputFrames (EndpointHandle h, const void* frames, uint32_t n) override
    {
        uint32_t channels = 2;

        for (auto& e : state->endpoints)
            if (e.isInput && state->handleOf (e.id) == h && e.typeJSON == float32Type)
                channels = 1;

        log ("setInputFrames", h, n, frames, n * channels * sizeof (float));
        return Result::ok;
    }

    Result setInputValue (EndpointHandle h, const void* data, uint32_t frames) override
    {
        // number is the ramp length in frames, and the byte count comes from inputDataSizes.
        log ("setInputValue", h, frames, data, dataSize (h));
        return Result::ok;
    }

    Result addInputEvent (EndpointHandle h, uint32_t typeIndex, const void* data) override
    {
        log ("addInputEvent", h, typeIndex, data, dataSize (h));

        // With recording on, calls.back() is the entry log has just appended for this event. The
        // callback runs inside the performer's input phase of the block.
        if (state->onInputEvent && ! state->calls.empty())
            state->onInputEvent (state->calls.back());

        return Result::ok;
    }

    Result copyOutputFrames (EndpointHandle h, void* dest, uint32_t n) override
    {
        // Logged before the lookup, so a call with an unknown handle is still recorded before it
        // throws.
        log ("copyOutputFrames", h, n, nullptr, 0);
        auto found = state->outputStreams.find (h);

        if (found == state->outputStreams.end())
            throw std::runtime_error ("Unknown stream endpointHandle:" + std::to_string (h));

        auto [channels, isDouble] = found->second;

        for (uint32_t f = 0; f < n; ++f)
        {
            for (uint32_t c = 0; c < channels; ++c)
            {
                auto v = FakeState::outputSample (h, c, f);

                // Frames are written interleaved at f * channels + c, as double or float according
                // to the stream's setting.
                if (isDouble)
                    static_cast<double*> (dest)[f * channels + c] = v;
                else
                    static_cast<float*> (dest)[f * channels + c] = v;
            }
        }

        return Result::ok;
    }

    Result iterateOutputEvents (EndpointHandle h, void* context, HandleOutputEvent fn) override
    {
        log ("iterateOutputEvents", h, 0, nullptr, 0);
        auto found = state->outputEvents.find (h);

        // A handle with no listed events returns ok without ever calling fn.
        if (found == state->outputEvents.end())
            return Result::ok;

        for (auto& e : found->second)
        {
            if (state->stampOutputEvents && e.data.size() >= 4)
            {
                // The stamp is written into the stored event, so each later iteration overwrites
                // it again. After k advances every event carries k, the number of the latest
                // advance counted from 1.
                auto stamp = static_cast<uint32_t> (state->advanceCount);
                std::memcpy (e.data.data(), &stamp, 4);
            }

            bool ok = fn (context, h, e.typeIndex, e.frame, e.data.data(), static_cast<uint32_t> (e.data.size()));

            if (state->record)
                state->callbackResults[h].push_back (ok);

            // Stops at the first event the callback refuses; the rest are not offered in this
            // call.
            if (! ok)
                break;
        }

        return Result::ok;
    }

    Result advance() override
    {
        log ("advance", 0, state->blockSize, nullptr, 0);

        // Post-increment compares the count from before this advance. With throwOnAdvance = 2, the
        // third advance throws, and later advances do not, because the count has moved past 2.
        if (state->advanceCount++ == state->throwOnAdvance)
        {
            if (state->throwNonStandard)
                throw 42;

            throw std::runtime_error ("boom");
        }

        return Result::ok;
    }

    uint32_t getMaximumBlockSize() override     { return state->maximumBlockSize; }
    uint32_t getEventBufferSize() override      { return state->eventBufferSize; }

private:
    std::shared_ptr<FakeState> state;

    uint32_t dataSize (EndpointHandle h) const
    {
        auto found = state->inputDataSizes.find (h);
        // Handles not listed in inputDataSizes record 4 bytes, the size of one float or int32.
        return found != state->inputDataSizes.end() ? found->second : 4;
    }

    void log (const char* what, EndpointHandle h, uint32_t number, const void* data, size_t size)
    {
        if (! state->record)
            return;

        Call c { what, h, number, {} };

        // Bytes are copied only when both a pointer and a size are given. Calls without a payload
        // keep data empty.
        if (data != nullptr && size > 0)
            c.data.assign (static_cast<const uint8_t*> (data), static_cast<const uint8_t*> (data) + size);

        state->calls.push_back (std::move (c));
    }
};

class FakeEngine final : public stub_engine::EngineStub<FakeEngine>
{
public:
    explicit FakeEngine (std::shared_ptr<FakeState> s) : state (std::move (s)) {}

    ~FakeEngine() override
    {
        if (state->lifeLog != nullptr)
            state->lifeLog->push_back ("engine destroyed");
    }

    // Ignores its arguments, sets loaded and returns nullptr.
    kit::com::String* load (trel::ProgramInterface*, void*, HandleExternalVariable, void*, HandleExternalFunction) override
    {
        loaded = true;
        return nullptr;
    }

    kit::com::String* getProgramDetails() override
    {
        return kit::com::createRawString (makeProgramDescription (state->endpoints));
    }

    EndpointHandle getEndpointHandle (const char* id) override
    {
        // A null id gives 0, the same handle as an unknown id.
        return id != nullptr ? state->handleOf (id) : 0;
    }

    kit::com::String* link (trel::CacheDatabaseInterface*) override
    {
        // Linking also sets loaded.
        loaded = linked = true;
        return nullptr;
    }

    // Every performer shares this engine's FakeState, so all of them record into the same calls.
    trel::PerformerInterface* createPerformer() override   { return new FakePerformer (state); }

private:
    std::shared_ptr<FakeState> state;
};

/// A loaded and linked fake engine describing the state's endpoints.
inline trel::Engine makeEngine (const std::shared_ptr<FakeState>& state, bool load = true, bool link = true)
{
    trel::Engine engine (kit::com::Ptr<trel::EngineInterface>::adopt (new FakeEngine (state)));
    // The diagnostics collected by load and link are discarded.
    trel::DiagnosticMessageList messages;

    // Passing false for load or link gives an engine that has stopped before that step, for tests
    // of the unprepared cases.
    if (load)
        engine.load (messages, {}, {}, {});

    if (link)
        engine.link (messages);

    return engine;
}

} // namespace fake
