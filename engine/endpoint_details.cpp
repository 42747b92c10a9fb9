/*
 * Reads endpoint descriptions out of a parsed program description and answers channel-count
 * questions about them. fromJSON walks the list and passes each entry to readEndpoint, which
 * throws on a non-object entry or an unknown endpoint type. fromJSON catches that and returns an
 * empty list, so callers get every entry or none.
 */
#include "engine/endpoint_details.h"

#include <stdexcept>

namespace trel
{

namespace
{
    EndpointType parseEndpointType (std::string_view text)
    {
        if (text == "stream")  return EndpointType::stream;
        if (text == "value")   return EndpointType::value;
        if (text == "event")   return EndpointType::event;

        // Any other text, the empty one included, throws; fromJSON turns that into an empty list.
        throw std::runtime_error ("Unknown endpoint type");
    }

    EndpointDetails readEndpoint (const kit::value::ValueView& v, bool isInput)
    {
        if (! v.isObject())
            throw std::runtime_error ("Expected an endpoint object");

        EndpointDetails details;
        details.endpointID = std::string (v["endpointID"].getString());
        details.endpointType = parseEndpointType (v["endpointType"].getString());
        details.isInput = isInput;

        // An array under "dataTypes" lists every type; otherwise the single "dataType" member is
        // the only one. An empty array leaves dataTypes empty, so getNumAudioChannels then returns
        // 0.
        auto dataTypes = v["dataTypes"];

        if (dataTypes.isArray())
        {
            details.dataTypes.reserve (dataTypes.size());

            for (uint32_t i = 0; i < dataTypes.size(); ++i)
                details.dataTypes.push_back (kit::value::Type::fromValue (dataTypes[i]));
        }
        else
        {
            details.dataTypes.push_back (kit::value::Type::fromValue (v["dataType"]));
        }

        details.annotation = kit::value::Value (v["annotation"]);

        if (auto source = v["source"]; source.isString())
            details.source = std::string (source.getString());

        return details;
    }
}

EndpointDetailsList EndpointDetailsList::fromJSON (const kit::value::ValueView& list, bool isInput)
{
    EndpointDetailsList result;

    try
    {
        // Any other kind of value, such as a void view for a missing member, gives an empty list
        // without error.
        if (! (list.isArray() || list.isVector() || list.isObject()))
            return {};

        auto numItems = list.size();
        result.endpoints.reserve (numItems);

        for (uint32_t i = 0; i < numItems; ++i)
            result.endpoints.push_back (readEndpoint (list[i], isInput));
    }
    catch (const std::exception&)
    {
        // Entries already read are dropped as well, so one bad entry in ten empties the whole
        // list.
        return {};
    }

    return result;
}

const EndpointDetails* EndpointDetailsList::findEndpoint (std::string_view endpointID) const noexcept
{
    // Linear search by exact text; with duplicate IDs the first entry wins.
    for (auto& e : endpoints)
        if (e.endpointID == endpointID)
            return &e;

    return nullptr;
}

uint32_t EndpointDetails::getNumAudioChannels() const
{
    if (! isStream() || dataTypes.empty())
        return 0;

    auto& type = dataTypes.front();

    if (type.isFloat())
        return 1;

    if (type.isVector() && type.getElementType().isFloat())
        return type.getNumElements();

    return 0;
}

uint32_t getNumFloatChannelsInStream (const EndpointDetails& details)
{
    return details.getNumAudioChannels();
}

bool isFloat32 (const kit::value::Type& type)
{
    if (type.isFloat32())
        return true;

    return type.isVector() && type.getElementType().isFloat32();
}

} // namespace trel
