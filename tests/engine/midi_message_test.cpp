/*
 * Checks that SerialisedShortMIDIMessage keeps a ready-made serialised Value: a "Message" object
 * whose one int32 member "message" holds a packed short MIDI message. setMessage rewrites only the
 * four value bytes at the end. The tests also check how raw MIDI bytes are packed, that the full
 * int32 range round trips, and that copies do not share storage. The last two tests check the type
 * built by createShortMIDIMessageType, and that getSerialisedTypeSize agrees with Value::serialise
 * for many kinds of type.
 */
#include "engine/midi_message.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

using kit::value::Type;
using kit::value::Value;
using trel::MIDIEvents::SerialisedShortMIDIMessage;

// Copies the serialised bytes into a vector, so whole byte runs can be compared with EXPECT_EQ and
// sliced by index.
std::vector<uint8_t> bytesOf (const SerialisedShortMIDIMessage& m)
{
    auto d = m.getSerialisedData();
    return { d.begin(), d.end() };
}

TEST (SerialisedShortMIDIMessage, InitialFormIsTheMessageObjectHolding0x900000)
{
    SerialisedShortMIDIMessage m;

    // The 23 bytes are 10 for the object header and class name, 9 for the member's type tag and
    // name, and 4 for the value, so the value starts at offset 19.
    const std::vector<uint8_t> expected
    {
        8, 1, 'M', 'e', 's', 's', 'a', 'g', 'e', 0,     // object, one member, class name
        1, 'm', 'e', 's', 's', 'a', 'g', 'e', 0,        // int32 "message"
        0x00, 0x00, 0x90, 0x00                          // 0x900000, little-endian
    };

    EXPECT_EQ (bytesOf (m), expected);
    EXPECT_EQ (m.size(), 23u);
    EXPECT_EQ (m.getMessage(), 0x900000);
}

TEST (SerialisedShortMIDIMessage, SettingAMessagePatchesOnlyTheLastFourBytes)
{
    SerialisedShortMIDIMessage m;
    auto before = bytesOf (m);

    m.setMessage (0x903C64);
    auto after = bytesOf (m);

    ASSERT_EQ (after.size(), 23u);
    // Bytes 0 to 18 hold the type description, which a change of message must leave exactly as it
    // was.
    EXPECT_EQ (std::vector<uint8_t> (after.begin(), after.begin() + 19),
               std::vector<uint8_t> (before.begin(), before.begin() + 19));
    EXPECT_EQ (std::vector<uint8_t> (after.begin() + 19, after.end()),
               (std::vector<uint8_t> { 0x64, 0x3C, 0x90, 0x00 }));

    // Deserialising the patched bytes shows they still form a valid Value, equal to one built
    // fresh by createShortMIDIMessage.
    auto value = Value::deserialise (m.data(), m.size());
    EXPECT_TRUE (value.isObjectWithClassName ("Message"));
    EXPECT_EQ (value["message"].getInt32(), 0x903C64);
    EXPECT_EQ (value, trel::MIDIEvents::createShortMIDIMessage (0x903C64));
}

TEST (SerialisedShortMIDIMessage, MessagesFromTheirBytes)
{
    struct Case { std::vector<uint8_t> bytes; int32_t packed; };

    // Bytes pack as first << 16 | second << 8 | third, and missing bytes count as zero. So { 0xC0,
    // 0x05 } gives 0xC00500, and an empty message gives 0.
    const Case cases[] =
    {
        { { 0xF8 },                   0xF80000 },
        { { 0xC0, 0x05 },             0xC00500 },
        { { 0x90, 0x3C, 0x64 },       0x903C64 },
        { { 0xB0, 0x07, 0x40, 0x99 }, 0xB00740 },   // only the first three bytes count
        { {},                         0 },
    };

    SerialisedShortMIDIMessage m;

    for (auto& c : cases)
    {
        m.setMessage (kit::midi::Message { c.bytes.data(), static_cast<uint32_t> (c.bytes.size()) });
        EXPECT_EQ (m.getMessage(), c.packed);
        EXPECT_EQ (Value::deserialise (m.data(), m.size())["message"].getInt32(), c.packed);
    }
}

TEST (SerialisedShortMIDIMessage, FullIntegerRangeRoundTrips)
{
    SerialisedShortMIDIMessage m;

    // These values cover the sign bit and both ends of int32, so the four value bytes must carry
    // any bit pattern with no masking to MIDI ranges.
    for (int32_t v : { int32_t (-1), int32_t (0x7fffffff), int32_t (-0x7fffffff - 1), int32_t (0x01020304) })
    {
        m.setMessage (v);
        EXPECT_EQ (m.getMessage(), v);
        EXPECT_EQ (Value::deserialise (m.data(), m.size())["message"].getInt32(), v);
    }
}

TEST (SerialisedShortMIDIMessage, CopiesAreIndependent)
{
    SerialisedShortMIDIMessage a;
    a.setMessage (0x801234);
    // The copy must own its bytes: setting b afterwards leaves a at 0x801234.
    auto b = a;
    b.setMessage (0x905678);
    EXPECT_EQ (a.getMessage(), 0x801234);
    EXPECT_EQ (b.getMessage(), 0x905678);
}

TEST (ShortMIDIMessageValue, TypeIsMessageObjectWithOneInt32)
{
    auto type = trel::MIDIEvents::createShortMIDIMessageType();
    EXPECT_TRUE (type.isObjectWithClassName ("Message"));
    ASSERT_EQ (type.getNumMembers(), 1u);
    EXPECT_EQ (type.getObjectMember (0).name, "message");
    EXPECT_TRUE (type.getObjectMember (0).type.isInt32());
    EXPECT_EQ (trel::MIDIEvents::createShortMIDIMessage (5).getType(), type);
}

// The sizing pass must agree with the serialiser for every kind of type, or
// the echo would patch the wrong bytes.
TEST (ShortMIDIMessageValue, TypeSizeMatchesTheSerialiser)
{
    auto object = Type::createObject ("Obj");
    object.addObjectMember ("a", Type::createFloat64());
    object.addObjectMember ("b", Type::createVector (Type::createFloat32(), 3));
    object.addObjectMember ("c", Type::createArray (Type::createInt32(), 200));

    auto mixed = Type::createEmptyArray();
    mixed.addArrayElements (Type::createInt32(), 2);
    mixed.addArrayElements (Type::createBool(), 300);
    mixed.addArrayElements (object, 1);

    auto nested = Type::createObject ("");
    nested.addObjectMember ("inner", object);
    nested.addObjectMember ("list", mixed);

    const Type types[] =
    {
        Type::createVoid(), Type::createInt32(), Type::createInt64(), Type::createFloat32(),
        Type::createFloat64(), Type::createBool(),
        Type::createVector (Type::createInt64(), 256),
        Type::createEmptyArray(),
        Type::createArray (Type::createVector (Type::createFloat32(), 2), 5),
        mixed, object, nested, trel::MIDIEvents::createShortMIDIMessageType(),
    };

    for (auto& type : types)
    {
        // Serialising a default Value of each type gives the byte count that the type size plus
        // the value data size must equal.
        auto bytes = Value (type).serialise();
        EXPECT_EQ (trel::MIDIEvents::getSerialisedTypeSize (type) + type.getValueDataSize(), bytes.size())
            << type.getDescription();
    }
}

} // namespace
