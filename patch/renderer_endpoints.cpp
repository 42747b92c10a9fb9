// The renderer's endpoint scan (parameters, channel totals, MIDI and timeline
// endpoints) and its wiring of host channels to the program's streams.

#include "patch/patch_renderer.h"

#include <string_view>
#include <utility>
#include <vector>

namespace trel
{

namespace
{

// Either integer width is accepted for an integer member.
bool isIntType (const kit::value::Type& t) noexcept    { return t.isInt32() || t.isInt64(); }

/// An object type whose members have exactly these names, each accepted by its test.
template <size_t N>
bool hasMembers (const kit::value::Type& type, const std::pair<std::string_view, bool (*) (const kit::value::Type&)> (&members)[N])
{
    // The count must match exactly and members are compared by index, so an extra member or a
    // different order rejects the type.
    if (type.getNumMembers() != N)
        return false;

    for (uint32_t i = 0; i < N; ++i)
    {
        auto m = type.getObjectMember (i);

        if (m.name != members[i].first || ! members[i].second (m.type))
            return false;
    }

    return true;
}

bool isTimeSignature (const kit::value::Type& t)
{
    static const std::pair<std::string_view, bool (*) (const kit::value::Type&)> members[] =
        { { "numerator", isIntType }, { "denominator", isIntType } };

    // The class name only has to contain the word; the member names and types do the real check.
    return t.getObjectClassName().find ("TimeSignature") != std::string_view::npos && hasMembers (t, members);
}

bool isPosition (const kit::value::Type& t)
{
    static const std::pair<std::string_view, bool (*) (const kit::value::Type&)> members[] =
        { { "frameIndex",          [] (const kit::value::Type& m) { return m.isInt64(); } },
          { "quarterNote",         [] (const kit::value::Type& m) { return m.isFloat64(); } },
          { "barStartQuarterNote", [] (const kit::value::Type& m) { return m.isFloat64(); } } };

    return t.getObjectClassName().find ("Position") != std::string_view::npos && hasMembers (t, members);
}

bool isTransportState (const kit::value::Type& t)
{
    static const std::pair<std::string_view, bool (*) (const kit::value::Type&)> members[] =
        { { "flags", isIntType } };

    return t.getObjectClassName().find ("TransportState") != std::string_view::npos && hasMembers (t, members);
}

bool isTempo (const kit::value::Type& t)
{
    static const std::pair<std::string_view, bool (*) (const kit::value::Type&)> members[] =
        { { "bpm", [] (const kit::value::Type& m) { return m.isFloat32(); } } };

    return t.getObjectClassName().find ("Tempo") != std::string_view::npos && hasMembers (t, members);
}

} // namespace

//==============================================================================
void Patch::PatchRenderer::scanEndpointList (const Engine& engine)
{
    // Throws std::bad_weak_ptr when the renderer is not owned by a shared_ptr:
    // the parameters must be able to find their renderer later.
    auto self = shared_from_this();

    // Each input endpoint goes in the first group it matches: parameter, audio, MIDI, then
    // timeline.
    for (auto& endpoint : inputEndpoints)
    {
        if (PatchParameterProperties::isParameterEndpoint (endpoint))
        {
            // Handle 0 when no program is loaded yet.
            auto handle = engine.isLoaded() ? engine.getEndpointHandle (endpoint.endpointID) : EndpointHandle (0);
            auto parameter = std::make_shared<PatchParameter> (self, endpoint, handle);

            parameterList.push_back (parameter);
            // A repeated endpoint ID leaves two entries in the list but only the later one in the
            // map.
            parametersByID[endpoint.endpointID] = std::move (parameter);
            continue;
        }

        if (auto channels = endpoint.getNumAudioChannels(); channels != 0)
        {
            totalInputChannels += channels;
            continue;
        }

        if (isMIDIEventEndpoint (endpoint))
        {
            hasMIDIInput = true;
            continue;
        }

        // A timeline endpoint carries exactly one data type, and it is an object.
        if (endpoint.dataTypes.size() != 1 || ! endpoint.dataTypes.front().isObject())
            continue;

        auto& type = endpoint.dataTypes.front();
        std::string* timelineID = nullptr;

        // The first matching test wins, so a type that passed two tests would be taken as the
        // earlier one.
        if (isTimeSignature (type))          timelineID = &timeSignatureEndpointID;
        else if (isPosition (type))          timelineID = &positionEndpointID;
        else if (isTransportState (type))    timelineID = &transportStateEndpointID;
        else if (isTempo (type))             timelineID = &tempoEndpointID;

        // A later endpoint of the same kind replaces the stored ID.
        if (timelineID != nullptr)
        {
            *timelineID = endpoint.endpointID;
            hasTimelineEndpoints = true;
        }
    }

    for (auto& endpoint : outputEndpoints)
    {
        if (auto channels = endpoint.getNumAudioChannels(); channels != 0)
            totalOutputChannels += channels;
        else if (isMIDIEventEndpoint (endpoint))
            hasMIDIOutput = true;
    }
}

//==============================================================================
void Patch::PatchRenderer::connectPerformerEndpoints (const PlaybackParams& params, AudioMIDIPerformer::Builder& builder)
{
    const uint32_t numHostInputs = params.numInputChannels;
    const uint32_t numHostOutputs = params.numOutputChannels;

    std::vector<uint32_t> hostChannels, endpointChannels;

    // Host inputs are dealt out in order over the input streams' channels; a
    // mono host feeds every endpoint channel from its one channel.
    uint32_t nextHostInput = 0;

    for (auto& endpoint : inputEndpoints)
    {
        const auto numChannels = endpoint.getNumAudioChannels();

        if (numChannels == 0)
        {
            if (isMIDIEventEndpoint (endpoint))
                builder.registerMIDIInput (endpoint);

            continue;
        }

        hostChannels.clear();
        endpointChannels.clear();

        // With four host inputs and inputs of 2 and 3 channels, the first takes host 0,1 and the
        // second host 2,3 on its channels 0,1, leaving its channel 2 unfed. With no host inputs
        // the lists stay empty, yet the endpoint is still connected.
        for (uint32_t i = 0; i < numChannels && nextHostInput < numHostInputs; ++i)
        {
            hostChannels.push_back (nextHostInput);
            endpointChannels.push_back (i);

            if (numHostInputs != 1)
                ++nextHostInput;
        }

        auto listener = createAudioDataListener (endpoint.endpointID);
        builder.connectAudioInputTo (hostChannels, endpoint, endpointChannels, std::move (listener));
    }

    // The total picks the mono-program case below, which is decided over all outputs, not per
    // endpoint.
    uint32_t totalEndpointOutputs = 0;

    for (auto& endpoint : outputEndpoints)
        totalEndpointOutputs += endpoint.getNumAudioChannels();

    // A program with one mono output is heard on the first two host channels;
    // otherwise host outputs are dealt out in order, and a mono host sums
    // every endpoint channel into its one channel.
    uint32_t nextHostOutput = 0;

    for (auto& endpoint : outputEndpoints)
    {
        const auto numChannels = endpoint.getNumAudioChannels();

        if (numChannels == 0)
        {
            if (isMIDIEventEndpoint (endpoint))
                builder.registerMIDIOutput (endpoint);

            continue;
        }

        hostChannels.clear();
        endpointChannels.clear();

        // Endpoint channel 0 is copied to host channels 0 and 1.
        if (totalEndpointOutputs == 1 && numHostOutputs > 1)
        {
            endpointChannels = { 0, 0 };
            hostChannels = { 0, 1 };
        }
        else
        {
            // With two host outputs and two stereo outputs, the first takes host 0,1; the second
            // gets empty lists, because nextHostOutput is already 2.
            for (uint32_t i = 0; i < numChannels && nextHostOutput < numHostOutputs; ++i)
            {
                endpointChannels.push_back (i);
                hostChannels.push_back (nextHostOutput);

                if (numHostOutputs != 1)
                    ++nextHostOutput;
            }
        }

        auto listener = createAudioDataListener (endpoint.endpointID);
        const auto numFloatChannels = getNumFloatChannelsInStream (endpoint);

        // Streams with no float channels get no copy function.
        if (numFloatChannels == 0)
            continue;

        const auto handle = builder.getEndpointHandle (endpoint);

        // A float32 first data type takes the float copy; any other type takes the double copy.
        if (! endpoint.dataTypes.empty() && isFloat32 (endpoint.dataTypes.front()))
            builder.addOutputCopyFunction<float> (handle, numFloatChannels, endpointChannels, hostChannels, std::move (listener));
        else
            builder.addOutputCopyFunction<double> (handle, numFloatChannels, endpointChannels, hostChannels, std::move (listener));
    }
}

} // namespace trel
