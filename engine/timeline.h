#pragma once

// The transport information a host reports once per block (time signature,
// tempo, transport state, position), kept as four ready-made event values
// whose members are overwritten in place and posted to the program's timeline
// input endpoints. Posting runs on the audio thread and allocates nothing.

#include "kit/value.h"

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>

namespace trel
{

/// The play head fields that the timeline values are made from; absent
/// optionals are what the host did not report.
struct HostTransportPosition
{
    struct TimeSignature
    {
        int32_t numerator = 4, denominator = 4;
    };

    std::optional<TimeSignature> timeSignature;
    std::optional<double> bpm;
    bool isPlaying = false, isRecording = false, isLooping = false;
    std::optional<int64_t> timeInSamples;
    std::optional<double> ppqPosition;
    std::optional<double> ppqPositionOfLastBarStart;
};

/// The IDs of the program's timeline inputs (empty when it has none of that
/// kind). Held by reference: the renderer owns the strings.
struct TimelineEndpointIDs
{
    const std::string& timeSignature;
    const std::string& tempo;
    const std::string& transportState;
    const std::string& position;
};

class TimelineEventGenerator
{
public:
    static constexpr int32_t playingFlag   = 1;
    static constexpr int32_t recordingFlag = 2;
    static constexpr int32_t loopingFlag   = 4;

    TimelineEventGenerator();

    /// Fills the values from the host's position and hands each one whose
    /// endpoint exists to postToEndpoint (const std::string& endpointID,
    /// const kit::value::ValueView& value), in the order time signature, tempo,
    /// transport state, position:
    ///  - the time signature when given;
    ///  - the tempo when given;
    ///  - the transport state always ("flags": playing | recording << 1 | looping << 2);
    ///  - the position when the time in samples is given, with each quarter-note
    ///    field 0.0 when not given.
    /// The poster looks the ID up among the performer's input handles, converts
    /// the value to the endpoint's type and writes it once into the input queue,
    /// dropping it when any of that fails; it must not allocate or wait.
    template <typename PostFunction>
        requires std::invocable<PostFunction&, const std::string&, const kit::value::ValueView&>
    void postFromHostPosition (const HostTransportPosition&, const TimelineEndpointIDs&,
                               PostFunction&& postToEndpoint);

    /// The same, posting through the performer's postEventOnce (endpoint ID,
    /// value): one try at its input queue, nothing posted when the ID has no
    /// handle, the value does not convert or the queue is full.
    template <typename Performer>
        requires requires (Performer& p, const std::string& id, const kit::value::ValueView& v) { p.postEventOnce (id, v); }
    void postFromHostPosition (const HostTransportPosition& host, const TimelineEndpointIDs& ids, Performer& performer)
    {
        postFromHostPosition (host, ids, [&performer] (const std::string& id, const kit::value::ValueView& v)
        {
            performer.postEventOnce (id, v);
        });
    }

    // The four event values, built once; only their members change.
    kit::value::Value timeSignature;   // "TimeSignature" { int32 "numerator", int32 "denominator" }
    kit::value::Value tempo;           // "Tempo" { float32 "bpm" }
    kit::value::Value transportState;  // "TransportState" { int32 "flags" }
    kit::value::Value position;        // "Position" { int64 "frameIndex", float64 "quarterNote", float64 "barStartQuarterNote" }
};

//==============================================================================
template <typename PostFunction>
    requires std::invocable<PostFunction&, const std::string&, const kit::value::ValueView&>
void TimelineEventGenerator::postFromHostPosition (const HostTransportPosition& host,
                                                   const TimelineEndpointIDs& ids,
                                                   PostFunction&& postToEndpoint)
{
    if (host.timeSignature && ! ids.timeSignature.empty())
    {
        timeSignature["numerator"].set (static_cast<int32_t> (host.timeSignature->numerator));
        timeSignature["denominator"].set (static_cast<int32_t> (host.timeSignature->denominator));
        postToEndpoint (ids.timeSignature, timeSignature.getView());
    }

    if (host.bpm && ! ids.tempo.empty())
    {
        tempo["bpm"].set (static_cast<float> (*host.bpm));
        postToEndpoint (ids.tempo, tempo.getView());
    }

    if (! ids.transportState.empty())
    {
        transportState["flags"].set (static_cast<int32_t> ((host.isPlaying   ? playingFlag   : 0)
                                                         | (host.isRecording ? recordingFlag : 0)
                                                         | (host.isLooping   ? loopingFlag   : 0)));
        postToEndpoint (ids.transportState, transportState.getView());
    }

    if (host.timeInSamples && ! ids.position.empty())
    {
        position["frameIndex"].set (static_cast<int64_t> (*host.timeInSamples));
        position["quarterNote"].set (host.ppqPosition.value_or (0.0));
        position["barStartQuarterNote"].set (host.ppqPositionOfLastBarStart.value_or (0.0));
        postToEndpoint (ids.position, position.getView());
    }
}

} // namespace trel
