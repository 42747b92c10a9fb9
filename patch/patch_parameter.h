#pragma once

// Patch parameters: the input event and value endpoints whose annotation gives
// them a name. Each becomes a value with a range, an optional step or list of
// option names and some flags for the host, plus a setter that snaps the value,
// queues it for the performer, tells the views and calls back the host.
//
// PatchParameterProperties is the plain description read from the endpoint's
// annotation; PatchParameter is the live object a renderer owns (and host
// parameters share).

#include "engine/endpoint_details.h"
#include "engine/engine_interfaces.h"
#include "patch/patch.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trel
{

/// (v - min) / (max - min) limited to 0..1. An empty or non-finite range, or a
/// NaN value, gives 0, so nothing divides by zero, no NaN becomes an index and
/// no NaN reaches a host as a normalised value.
inline float getProportionOfRange (float v, float min, float max) noexcept
{
    const float range = max - min;

    if (range == 0.0f || ! std::isfinite (range))
        return 0.0f;

    const float t = (v - min) / range;

    if (! (t > 0.0f))   return 0.0f;   // also NaN
    if (t > 1.0f)       return 1.0f;
    return t;
}

//==============================================================================
struct PatchParameterProperties
{
    EndpointID endpointID;
    std::string name;
    std::string unit;
    std::string group;          // slash-separated group path
    float min = 0.0f;
    float max = 1.0f;
    float step = 0.0f;          // 0: no step
    float init = 0.0f;
    std::vector<std::string> options;
    bool isEvent = false;
    bool boolean = false;
    bool automatable = true;
    bool hidden = false;
    bool discrete = false;
    int32_t rampFrames = 0;     // never negative
    bool integerOnly = false;

    /// True for an input endpoint that makes a parameter: not a stream, an
    /// annotation object with a "name" member, and exactly one data type that
    /// is int32, int64, float32, float64 or bool.
    static bool isParameterEndpoint (const EndpointDetails&);

    /// Reads the properties from an endpoint's ID, kind, type and annotation.
    /// Members of the wrong type fall back to their defaults.
    static PatchParameterProperties fromEndpoint (const EndpointDetails&);

    /// The number of distinct values of a stepped parameter (options, boolean,
    /// or discrete with a step), or nothing for a continuous one.
    std::optional<uint64_t> getNumSteps() const;

    /// The value as the parameter can hold it. Never divides by an empty range:
    /// a stepped parameter whose max is not above its min always gives min.
    /// A NaN stays NaN for a continuous parameter.
    float snapAndConstrainValue (float) const;

    /// The value a text names (an option name, else a leading decimal number),
    /// neither snapped nor limited. Nothing for a text that names none, or for
    /// a number outside the double range.
    std::optional<float> getStringAsValue (std::string_view) const;

    /// The display text of an already snapped value (locale-independent).
    std::string formatValue (float) const;
};

//==============================================================================
class PatchParameter : public std::enable_shared_from_this<PatchParameter>
{
public:
    /// Made only through std::make_shared by the renderer's endpoint scan.
    PatchParameter (std::shared_ptr<Patch::PatchRenderer> owner,
                    const EndpointDetails& endpoint, EndpointHandle handle);

    PatchParameter (const PatchParameter&) = delete;
    PatchParameter& operator= (const PatchParameter&) = delete;

    /// Sets the parameter, from any thread including the audio thread (where it
    /// allocates nothing as long as the endpoint takes float32 values exactly,
    /// and waits for no other thread: no lock, no spin, no yield).
    /// A negative rampFrames means the parameter's own rampFrames.
    ///
    /// The newest value always wins, whatever the order in which setters on
    /// several threads get through: each accepted value takes the next sequence
    /// number, and lastValue, the performer, the views and onValueChange all end
    /// on the value of the highest one. A value is never refused for want of
    /// room in the performer's queue and nothing waits for room: timeoutMs,
    /// which callers give for the queue, is never needed.
    ///
    /// onValueChange is called on the setter's thread with its value; when a
    /// newer value was stored meanwhile, it is called again with that one, so
    /// the last call always carries the newest value.
    ///
    /// Returns false, changing nothing, for a NaN (an infinity is limited to
    /// the range like any other value) and for a value the endpoint cannot
    /// take; true otherwise.
    bool setValue (float value, bool forceSend, int32_t rampFrames, uint32_t timeoutMs);

    float getValue() const noexcept     { return lastValue.load (std::memory_order_acquire); }

    /// A value with the sequence number of the set that stored it, read and
    /// written as one 64-bit word.
    class StampedValue
    {
    public:
        explicit StampedValue (float v) noexcept : word (pack (v, 0)) {}

        float load (std::memory_order order = std::memory_order_seq_cst) const noexcept   { return valueOf (word.load (order)); }

        static uint64_t pack (float v, uint32_t sequence) noexcept
        {
            uint32_t bits;
            std::memcpy (&bits, &v, sizeof (bits));
            return (uint64_t (sequence) << 32) | bits;
        }

        static float valueOf (uint64_t w) noexcept
        {
            const auto bits = static_cast<uint32_t> (w);
            float v;
            std::memcpy (&v, &bits, sizeof (v));
            return v;
        }

        static uint32_t sequenceOf (uint64_t w) noexcept    { return static_cast<uint32_t> (w >> 32); }

        std::atomic<uint64_t> word;
    };

    //==============================================================================
    PatchParameterProperties properties;
    EndpointHandle endpointHandle = 0;
    /// The last snapped value that was accepted, with its sequence number. Read
    /// and written from several threads (message thread, host threads, the
    /// audio thread).
    StampedValue lastValue { 0.0f };
    std::function<void (float)> onValueChange;
    std::function<void()> onGestureBegin, onGestureEnd;
    std::weak_ptr<Patch::PatchRenderer> renderer;

private:
    /// The last sequence number taken; a set takes the next one (skipping 0,
    /// which stands for the initial value) before anything else.
    std::atomic<uint32_t> sequenceCounter { 0 };

    void notifyValueChange (float, uint32_t sequence);
};

} // namespace trel
