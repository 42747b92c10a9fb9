#pragma once

// How the rest of the system sees a program's endpoints: the details read from the "inputs"
// and "outputs" arrays of an engine's program description, and the channel-count rules for
// stream endpoints.

#include "kit/value.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trel
{

/// An endpoint's name, compared by exact text. Any text is allowed, the empty one included.
using EndpointID = std::string;

enum class EndpointType : int32_t
{
    stream = 1,
    value  = 2,
    event  = 3
};

struct EndpointDetails
{
    EndpointID endpointID;
    EndpointType endpointType = EndpointType::stream;
    bool isInput = false;
    std::vector<kit::value::Type> dataTypes;
    kit::value::Value annotation;
    std::string source;

    bool isStream() const noexcept   { return endpointType == EndpointType::stream; }
    bool isValue() const noexcept    { return endpointType == EndpointType::value; }
    bool isEvent() const noexcept    { return endpointType == EndpointType::event; }

    /// For a stream: 1 for a float32/float64 scalar, the size of a vector of float32/float64,
    /// otherwise 0. Always 0 for events and values.
    uint32_t getNumAudioChannels() const;
};

struct EndpointDetailsList
{
    std::vector<EndpointDetails> endpoints;

    /// Reads an array (or vector, or object's member values) of endpoint objects. Any malformed
    /// entry makes the whole result empty; nothing is thrown or reported.
    static EndpointDetailsList fromJSON (const kit::value::ValueView&, bool isInput);

    size_t size() const noexcept     { return endpoints.size(); }
    bool empty() const noexcept      { return endpoints.empty(); }

    auto begin() const noexcept      { return endpoints.begin(); }
    auto end() const noexcept        { return endpoints.end(); }
    auto begin() noexcept            { return endpoints.begin(); }
    auto end() noexcept              { return endpoints.end(); }

    const EndpointDetails& operator[] (size_t i) const   { return endpoints[i]; }
    EndpointDetails& operator[] (size_t i)               { return endpoints[i]; }

    /// The entry with that ID, or null.
    const EndpointDetails* findEndpoint (std::string_view endpointID) const noexcept;
};

/// The channel count of a stream endpoint (same rule as EndpointDetails::getNumAudioChannels).
uint32_t getNumFloatChannelsInStream (const EndpointDetails&);

/// True for float32 and for a vector of float32.
bool isFloat32 (const kit::value::Type&);

} // namespace trel
