// Reading endpoint lists from a program description and the channel-count rules.

#include "engine/endpoint_details.h"
#include "kit/json.h"

#include <gtest/gtest.h>

namespace
{
// Parses the JSON text and hands the value to fromJSON together with the direction flag. The flag
// lands in the entries' isInput, as list[0] (false) and the object test (true, by default) show.
// Most tests read inputs, so it defaults to true.
trel::EndpointDetailsList read (std::string_view json, bool isInput = true)
{
    return trel::EndpointDetailsList::fromJSON (kit::json::parseValue (json), isInput);
}

// Builds stream details by hand instead of through fromJSON, with exactly one data type parsed
// from the given JSON. The channel-count test can then vary only the type, and afterwards switch
// endpointType on the same object.
trel::EndpointDetails stream (std::string_view typeJSON)
{
    trel::EndpointDetails d;
    d.endpointType = trel::EndpointType::stream;
    d.dataTypes.push_back (kit::value::Type::fromValue (kit::json::parseValue (typeJSON)));
    return d;
}
} // namespace

TEST (EndpointDetailsList, ReadsEveryField)
{
    // The third entry has an empty endpointID and is still accepted. Only a missing or non-string
    // ID makes an entry bad, as the bad-entry test shows.
    auto list = read (R"([
        {"endpointID": "in", "endpointType": "stream", "dataType": {"type": "float32"}, "purpose": "audio in"},
        {"endpointID": "ev", "endpointType": "event",
         "dataTypes": [{"type": "float32"}, {"type": "int32"}],
         "annotation": {"name": "Ev", "min": 1}, "source": "file.x:3:4"},
        {"endpointID": "", "endpointType": "value", "dataTypes": {"type": "int32"}, "dataType": {"type": "bool"},
         "source": 12}
    ])", false);

    ASSERT_EQ (list.size(), 3u);

    EXPECT_EQ (list[0].endpointID, "in");
    EXPECT_EQ (list[0].endpointType, trel::EndpointType::stream);
    EXPECT_FALSE (list[0].isInput);
    ASSERT_EQ (list[0].dataTypes.size(), 1u);
    EXPECT_TRUE (list[0].dataTypes[0].isFloat32());
    // An entry with no "annotation" gets a void annotation, and one with no "source" gets an empty
    // string.
    EXPECT_TRUE (list[0].annotation.isVoid());
    EXPECT_EQ (list[0].source, "");

    EXPECT_EQ (list[1].endpointType, trel::EndpointType::event);
    // A "dataTypes" array keeps its order: float32 first, int32 second.
    ASSERT_EQ (list[1].dataTypes.size(), 2u);
    EXPECT_TRUE (list[1].dataTypes[0].isFloat32());
    EXPECT_TRUE (list[1].dataTypes[1].isInt32());
    EXPECT_EQ (list[1].annotation["name"].getString(), "Ev");
    EXPECT_EQ (list[1].source, "file.x:3:4");

    // "dataTypes" that is not an array is ignored in favour of "dataType"; a non-string source is empty.
    EXPECT_EQ (list[2].endpointID, "");
    // This entry carries both keys. Because its "dataTypes" is an object rather than an array, the
    // single "dataType" (bool) is the one read.
    EXPECT_EQ (list[2].endpointType, trel::EndpointType::value);
    ASSERT_EQ (list[2].dataTypes.size(), 1u);
    EXPECT_TRUE (list[2].dataTypes[0].isBool());
    EXPECT_EQ (list[2].source, "");

    // findEndpoint returns a pointer into the list itself and matches IDs case-sensitively, so
    // "EV" finds nothing and gives nullptr.
    EXPECT_EQ (list.findEndpoint ("ev"), &list[1]);
    EXPECT_EQ (list.findEndpoint ("EV"), nullptr);

    // Copies are deep.
    auto copy = list;
    // Clearing the annotation in the original must leave the copy's "min" still readable as 1.
    list[1].annotation = {};
    EXPECT_EQ (copy[1].annotation["min"].get<int64_t>(), 1);
}

TEST (EndpointDetailsList, ObjectMembersAreCandidatesToo)
{
    // When the top level is an object, its member values are read as entries. The member key "a"
    // plays no part; the ID comes from "endpointID".
    auto list = read (R"({"a": {"endpointID": "x", "endpointType": "event", "dataType": {"type": "float32"}}})");
    ASSERT_EQ (list.size(), 1u);
    EXPECT_EQ (list[0].endpointID, "x");
    EXPECT_TRUE (list[0].isInput);
}

TEST (EndpointDetailsList, AnyBadEntryEmptiesTheWholeList)
{
    const char* good = R"({"endpointID": "ok", "endpointType": "event", "dataType": {"type": "float32"}})";

    // Each entry breaks exactly one rule: wrong case or spelling of the endpoint type, a missing
    // or non-string ID, a missing endpoint type, a missing data type, an unknown type name, a
    // non-object element inside "dataTypes", or an entry that is not an object at all.
    const char* badEntries[] = {
        R"({"endpointID": "x", "endpointType": "Stream", "dataType": {"type": "float32"}})",
        R"({"endpointID": "x", "endpointType": "events", "dataType": {"type": "float32"}})",
        R"({"endpointType": "event", "dataType": {"type": "float32"}})",
        R"({"endpointID": 3, "endpointType": "event", "dataType": {"type": "float32"}})",
        R"({"endpointID": "x", "dataType": {"type": "float32"}})",
        R"({"endpointID": "x", "endpointType": "event"})",
        R"({"endpointID": "x", "endpointType": "event", "dataType": {"type": "float99"}})",
        R"({"endpointID": "x", "endpointType": "event", "dataTypes": [{"type": "float32"}, 5]})",
        R"("just a string")",
        R"(17)",
    };

    for (auto bad : badEntries)
    {
        // The bad entry sits between two good ones. An empty result therefore shows that the good
        // entries on both sides are thrown away too, not just the failing one.
        auto json = std::string ("[") + good + ", " + bad + ", " + good + "]";
        EXPECT_TRUE (read (json).empty()) << bad;
    }

    // The good entry on its own gives one endpoint, so the empty lists above come only from the
    // bad entry.
    EXPECT_EQ (read (std::string ("[") + good + "]").size(), 1u);
}

TEST (EndpointDetailsList, NonListInputsGiveEmptyLists)
{
    EXPECT_TRUE (read ("[]").empty());
    EXPECT_TRUE (read ("{}").empty());
    EXPECT_TRUE (read ("12").empty());
    EXPECT_TRUE (read ("\"inputs\"").empty());
    // A void value, which is what a missing member lookup also yields on the next line, is treated
    // like any other non-list input.
    EXPECT_TRUE (trel::EndpointDetailsList::fromJSON ({}, true).empty());
    EXPECT_TRUE (trel::EndpointDetailsList::fromJSON (kit::json::parse (R"({"outputs": []})")["inputs"], true).empty());
}

TEST (EndpointDetails, ChannelCounts)
{
    struct Case { const char* type; uint32_t channels; bool float32; };
    // For each type, the expected count must come out the same from the member getNumAudioChannels
    // and from the free getNumFloatChannelsInStream. Scalars and vectors of float32 or float64
    // count, with a vector counting its size; int, bool, array and object types give 0. For
    // example, a float64 vector of size 5 gives 5 channels, yet isFloat32 is false for it.
    const Case cases[] = {
        { R"({"type": "float32"})",                                                1, true },
        { R"({"type": "float64"})",                                                1, false },
        { R"({"type": "vector", "element": {"type": "float32"}, "size": 2})",     2, true },
        { R"({"type": "vector", "element": {"type": "float64"}, "size": 5})",     5, false },
        { R"({"type": "vector", "element": {"type": "int32"}, "size": 2})",       0, false },
        { R"({"type": "int32"})",                                                  0, false },
        { R"({"type": "bool"})",                                                   0, false },
        { R"({"type": "array", "element": {"type": "float32"}, "size": 2})",      0, false },
        { R"({"type": "object", "class": "X", "members": {"a": {"type": "float32"}}})", 0, false },
    };

    for (auto& c : cases)
    {
        auto d = stream (c.type);
        EXPECT_EQ (d.getNumAudioChannels(), c.channels) << c.type;
        EXPECT_EQ (trel::getNumFloatChannelsInStream (d), c.channels) << c.type;
        EXPECT_EQ (trel::isFloat32 (d.dataTypes[0]), c.float32) << c.type;

        // The same data type on an event or value endpoint gives 0 audio channels, so only stream
        // endpoints carry channels.
        d.endpointType = trel::EndpointType::event;
        EXPECT_EQ (d.getNumAudioChannels(), 0u);
        d.endpointType = trel::EndpointType::value;
        EXPECT_EQ (d.getNumAudioChannels(), 0u);
    }

    // A stream whose dataTypes list is empty gives 0 rather than reading a missing element.
    trel::EndpointDetails noType;
    noType.endpointType = trel::EndpointType::stream;
    EXPECT_EQ (noType.getNumAudioChannels(), 0u);
}
