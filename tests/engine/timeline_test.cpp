/*
 * Feeds host transport positions and endpoint ID sets to
 * TimelineEventGenerator::postFromHostPosition, captures each posted ID and value through a lambda
 * or a performer-like object, and checks which endpoints are posted, in what order and with what
 * contents. The generator's four public values (timeSignature, tempo, transportState, position)
 * are also read directly, both for their types and for the contents they keep between posts. The
 * last test wraps repeated posting in an AllocationCounter scope to show that the path makes no
 * heap allocations.
 */
#include "engine/timeline.h"
#include "common/allocation_counter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Checks the posting path for allocations, which the audio thread must not make.
using allocation_test::AllocationCounter;
using kit::value::Type;
using kit::value::Value;
using trel::HostTransportPosition;
using trel::TimelineEventGenerator;

// One captured post: the endpoint ID and a Value built from the posted view, so that tests can
// inspect it after the callback has returned.
struct Posted
{
    std::string endpointID;
    Value value;
};

// The renderer's four IDs, each present unless cleared.
struct IDs
{
    // An empty string means that value has no endpoint and is not posted, even when the host
    // supplies it, as the table cases show.
    std::string timeSignature = "timeSig", tempo = "tempo", transportState = "transport", position = "position";

    // Field order here is the order the tests expect posts in: time signature, tempo, transport,
    // position.
    trel::TimelineEndpointIDs get() const { return { timeSignature, tempo, transportState, position }; }
};

// Runs one posting pass and returns the posts in callback order; the default IDs give all four
// values an endpoint.
std::vector<Posted> post (TimelineEventGenerator& generator, const HostTransportPosition& host, const IDs& ids = {})
{
    std::vector<Posted> posted;

    generator.postFromHostPosition (host, ids.get(), [&] (const std::string& id, const kit::value::ValueView& v)
    {
        posted.push_back ({ id, Value (v) });
    });

    return posted;
}

// Keeps only the IDs, so that tests can compare order and presence as plain string lists.
std::vector<std::string> postedIDs (const std::vector<Posted>& posted)
{
    std::vector<std::string> ids;

    for (auto& p : posted)
        ids.push_back (p.endpointID);

    return ids;
}

// Sets every optional host field so that all four values get posted. The frame count 1234567890123
// is larger than 2^32 (about 4.29e9), so it only survives if frameIndex is 64-bit.
HostTransportPosition fullPosition()
{
    HostTransportPosition host;
    host.timeSignature = HostTransportPosition::TimeSignature { 7, 8 };
    host.bpm = 123.456;
    host.isPlaying = true;
    host.timeInSamples = 1234567890123;
    host.ppqPosition = 12.5;
    host.ppqPositionOfLastBarStart = 12.0;
    return host;
}

//==============================================================================
TEST (TimelineEventGenerator, ValuesHaveTheEndpointTypesAndStartAtZero)
{
    TimelineEventGenerator generator;

    // Spells out each expected type with its class name, member names and widths: bpm is float32,
    // the quarter notes are float64 and frameIndex is int64.
    auto timeSignature = Type::createObject ("TimeSignature");
    timeSignature.addObjectMember ("numerator", Type::createInt32());
    timeSignature.addObjectMember ("denominator", Type::createInt32());

    auto tempo = Type::createObject ("Tempo");
    tempo.addObjectMember ("bpm", Type::createFloat32());

    auto transport = Type::createObject ("TransportState");
    transport.addObjectMember ("flags", Type::createInt32());

    auto position = Type::createObject ("Position");
    position.addObjectMember ("frameIndex", Type::createInt64());
    position.addObjectMember ("quarterNote", Type::createFloat64());
    position.addObjectMember ("barStartQuarterNote", Type::createFloat64());

    EXPECT_EQ (generator.timeSignature.getType(), timeSignature);
    EXPECT_EQ (generator.tempo.getType(), tempo);
    EXPECT_EQ (generator.transportState.getType(), transport);
    EXPECT_EQ (generator.position.getType(), position);

    // A Value made from the type alone holds no posted data, so equality here shows the generator
    // has not filled anything in before its first post.
    EXPECT_EQ (generator.timeSignature, Value (timeSignature));
    EXPECT_EQ (generator.tempo, Value (tempo));
    EXPECT_EQ (generator.transportState, Value (transport));
    EXPECT_EQ (generator.position, Value (position));
}

//==============================================================================
struct WhichCase
{
    // Used as the gtest parameter name, so it must be unique and contain only letters, digits or
    // underscores.
    const char* name;
    HostTransportPosition host;
    IDs ids;
    std::vector<std::string> expected;
};

class TimelinePosting : public testing::TestWithParam<WhichCase> {};

TEST_P (TimelinePosting, PostsEachGivenValueWithAnEndpointOnce)
{
    // A fresh generator per case, so no state from earlier cases carries over.
    TimelineEventGenerator generator;
    EXPECT_EQ (postedIDs (post (generator, GetParam().host, GetParam().ids)), GetParam().expected);
}

WhichCase tempoAndTransportOnly()
{
    // Only bpm and isPlaying are set. Tempo is posted because bpm is present, and transport is
    // posted because its endpoint exists, which happens even when nothing is set.
    WhichCase c { "TempoAndTransportOnly", {}, {}, { "tempo", "transport" } };
    c.host.bpm = 120;
    c.host.isPlaying = true;
    return c;
}

WhichCase everythingWithoutEndpoints()
{
    WhichCase c { "EverythingWithoutEndpoints", fullPosition(), {}, {} };
    // Clears all four IDs at once, so a full position posts nothing.
    c.ids = { "", "", "", "" };
    return c;
}

WhichCase timeSignatureWithoutItsEndpoint()
{
    // Only the time signature loses its endpoint; the other three are still posted in their usual
    // order.
    WhichCase c { "TimeSignatureWithoutItsEndpoint", fullPosition(), {}, { "tempo", "transport", "position" } };
    c.ids.timeSignature.clear();
    return c;
}

WhichCase positionWithoutQuarterNotes()
{
    WhichCase c { "PositionWithoutQuarterNotes", {}, {}, { "transport", "position" } };
    // timeInSamples alone is enough to post a position; its missing quarter notes are posted as
    // zero.
    c.host.timeInSamples = 5;
    return c;
}

WhichCase quarterNotesWithoutTime()
{
    // Quarter notes without timeInSamples post no position at all, so a position needs the sample
    // time.
    WhichCase c { "QuarterNotesWithoutTimeInSamples", {}, {}, { "transport" } };
    c.host.ppqPosition = 3;
    c.host.ppqPositionOfLastBarStart = 2;
    return c;
}

const WhichCase whichCases[] =
{
    { "Everything", fullPosition(), {}, { "timeSig", "tempo", "transport", "position" } },
    { "NothingGivenStillPostsTransport", {}, {}, { "transport" } },
    tempoAndTransportOnly(),
    everythingWithoutEndpoints(),
    timeSignatureWithoutItsEndpoint(),
    positionWithoutQuarterNotes(),
    quarterNotesWithoutTime(),
};

// Names each instantiated test after its case's name field.
INSTANTIATE_TEST_SUITE_P (Table, TimelinePosting, testing::ValuesIn (whichCases),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST (TimelineEventGenerator, TransportFlags)
{
    // Expected flag bits: playing is 1, recording is 2 and looping is 4, so playing plus looping
    // gives 5.
    struct Case { bool playing, recording, looping; int32_t flags; };

    const Case cases[] =
    {
        { false, false, false, 0 }, { true, false, false, 1 }, { false, true, false, 2 }, { true, true, false, 3 },
        { false, false, true, 4 },  { true, false, true, 5 },  { false, true, true, 6 },  { true, true, true, 7 },
    };

    // A single generator serves all eight cases, which shows that the flags are rebuilt on each
    // post rather than kept from the previous case.
    TimelineEventGenerator generator;

    for (auto& c : cases)
    {
        HostTransportPosition host;
        host.isPlaying = c.playing;
        host.isRecording = c.recording;
        host.isLooping = c.looping;

        auto posted = post (generator, host);
        // A default host supplies no time signature, tempo or position, so transport is the only
        // post.
        ASSERT_EQ (posted.size(), 1u);
        EXPECT_EQ (posted[0].value["flags"].getInt32(), c.flags)
            << c.playing << c.recording << c.looping;
    }
}

TEST (TimelineEventGenerator, PostedValuesCarryTheHostFields)
{
    TimelineEventGenerator generator;
    // The posts arrive in the fixed order, so the indexes 0 to 3 are timeSig, tempo, transport,
    // position.
    auto posted = post (generator, fullPosition());
    ASSERT_EQ (posted.size(), 4u);

    EXPECT_TRUE (posted[0].value.isObjectWithClassName ("TimeSignature"));
    EXPECT_EQ (posted[0].value["numerator"].getInt32(), 7);
    EXPECT_EQ (posted[0].value["denominator"].getInt32(), 8);

    EXPECT_TRUE (posted[1].value.isObjectWithClassName ("Tempo"));
    // bpm is narrowed to float32, so it is compared with the float literal and not with 123.456.
    EXPECT_EQ (posted[1].value["bpm"].getFloat32(), 123.456f);

    EXPECT_EQ (posted[2].value["flags"].getInt32(), 1);

    EXPECT_TRUE (posted[3].value.isObjectWithClassName ("Position"));
    EXPECT_EQ (posted[3].value["frameIndex"].getInt64(), 1234567890123);
    EXPECT_EQ (posted[3].value["quarterNote"].getFloat64(), 12.5);
    EXPECT_EQ (posted[3].value["barStartQuarterNote"].getFloat64(), 12.0);
}

// The second post supplies only timeInSamples, after a full post has filled every value.
TEST (TimelineEventGenerator, MissingQuarterNotesPostZeroAndOtherValuesKeepTheirLastState)
{
    TimelineEventGenerator generator;
    post (generator, fullPosition());

    HostTransportPosition host;
    host.timeInSamples = 48000;
    auto posted = post (generator, host);
    ASSERT_EQ (postedIDs (posted), (std::vector<std::string> { "transport", "position" }));

    EXPECT_EQ (posted[1].value["frameIndex"].getInt64(), 48000);
    // The quarter notes are reset to 0 rather than keeping 12.5 and 12.0 from the first post.
    EXPECT_EQ (posted[1].value["quarterNote"].getFloat64(), 0.0);
    EXPECT_EQ (posted[1].value["barStartQuarterNote"].getFloat64(), 0.0);
    // All three transport booleans default to false, so the flags are 0 even though the first post
    // had isPlaying set.
    EXPECT_EQ (posted[0].value["flags"].getInt32(), 0);

    // Not posted this time, so left as last set.
    EXPECT_EQ (generator.tempo["bpm"].getFloat32(), 123.456f);
    EXPECT_EQ (generator.timeSignature["numerator"].getInt32(), 7);
}

TEST (AllocationCounter, SeesAllocations)
{
    AllocationCounter counter;
    std::string text (100, 'x');
    EXPECT_EQ (text.size(), 100u);
    EXPECT_GT (counter.count(), 0u);
}

// Stands in for the performer: records what reaches its one-try post.
struct FakePerformer
{
    std::vector<std::string> ids;
    // Always reports success, so every value offered to it is recorded.
    bool postEventOnce (const std::string& id, const kit::value::ValueView&) { ids.push_back (id); return true; }
};

TEST (TimelineEventGenerator, PostsThroughAPerformer)
{
    TimelineEventGenerator generator;
    FakePerformer performer;
    IDs ids;
    HostTransportPosition host;
    host.bpm = 90;

    // Passing an object instead of a lambda; with only bpm set, the posts are tempo and transport.
    generator.postFromHostPosition (host, ids.get(), performer);
    EXPECT_EQ (performer.ids, (std::vector<std::string> { "tempo", "transport" }));
}

TEST (TimelineEventGenerator, PostingAllocatesNothing)
{
    TimelineEventGenerator generator;
    IDs ids;
    // Too long for the usual small-string buffer, so copying this ID or building the endpoint set
    // from it with a copy inside the counted scope would register an allocation.
    ids.position = "an endpoint ID too long for any small-string buffer";
    auto host = fullPosition();
    size_t seen = 0;
    int64_t lastFrame = 0;

    {
        // Counts only the posting loop; the ID set and the host were built before this point.
        AllocationCounter counter;

        for (int block = 0; block < 4; ++block)
        {
            // Frames 0, 512, 1024 and 1536, one per block.
            host.timeInSamples = block * 512;

            generator.postFromHostPosition (host, ids.get(), [&] (const std::string&, const kit::value::ValueView& v)
            {
                ++seen;

                if (v.isObjectWithClassName ("Position"))
                    lastFrame = v["frameIndex"].getInt64();
            });
        }

        EXPECT_EQ (counter.count(), 0u);
    }

    // Four blocks of four values each is 16 posts.
    EXPECT_EQ (seen, 16u);
    // The last block's frame is 3 * 512 = 1536.
    EXPECT_EQ (lastFrame, 3 * 512);
}

} // namespace
