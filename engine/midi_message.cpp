/*
 * Builds the "Message" object type and value for short MIDI messages and works out, without
 * serialising, how many leading bytes of a value's binary form describe its type.
 * SerialisedShortMIDIMessage serialises one such object once in its constructor and takes that
 * count as the offset of the int32. From then on, setMessage and getMessage only write or read
 * those four bytes, least significant first. getSerialisedTypeSize calls itself for array runs and
 * object members, and getVarintSize sizes every count it writes.
 */
#include "engine/midi_message.h"

#include <stdexcept>

namespace trel::MIDIEvents
{

namespace
{
    // Bytes taken by a count stored seven bits per byte: one byte, plus one for every further
    // seven bits. 0 and 127 take 1 byte, 300 takes 2 (300 shifts to 2, which stops the loop).
    size_t getVarintSize (uint64_t n)
    {
        size_t size = 1;

        while (n >= 0x80)
        {
            n >>= 7;
            ++size;
        }

        return size;
    }
}

kit::value::Type createShortMIDIMessageType()
{
    auto type = kit::value::Type::createObject ("Message");
    type.addObjectMember ("message", kit::value::Type::createInt32());
    return type;
}

kit::value::Value createShortMIDIMessage (int32_t packedMessage)
{
    auto value = kit::value::createObject ("Message");
    value.addMember ("message", packedMessage);
    return value;
}

size_t getSerialisedTypeSize (const kit::value::Type& type)
{
    using MainType = kit::value::Type::MainType;

    switch (type.getMainType())
    {
        case MainType::vector:
            // tag, element count, element tag
            return 1 + getVarintSize (type.getNumElements()) + 1;

        case MainType::array:
        {
            // tag, run count, then per run: repeat count and element type
            auto& runs = type.getArrayRuns();
            auto size = 1 + getVarintSize (runs.size());

            for (auto& run : runs)
                size += getVarintSize (run.count) + getSerialisedTypeSize (run.elementType);

            return size;
        }

        case MainType::object:
        {
            // tag, member count, class name and its 0, then per member: type, name and its 0
            auto& members = type.getObjectMembers();
            auto size = 1 + getVarintSize (members.size()) + type.getObjectClassName().size() + 1;

            for (auto& member : members)
                size += getSerialisedTypeSize (member.type) + member.name.size() + 1;

            return size;
        }

        // Scalars, strings and any main type not listed above take only their one tag byte.
        case MainType::void_:
        case MainType::int32:
        case MainType::int64:
        case MainType::float32:
        case MainType::float64:
        case MainType::boolean:
        case MainType::string:
        default:
            return 1;
    }
}

SerialisedShortMIDIMessage::SerialisedShortMIDIMessage()
{
    auto value = createShortMIDIMessage (0x900000);
    bytes = value.serialise();
    // For "Message" { int32 "message" }, the type part is 1 tag + 1 count + 7 name bytes + 1
    // terminator, plus 1 member tag + 7 name bytes + 1 terminator, which is 19. The integer
    // therefore occupies bytes 19 to 22 of the 23.
    messageOffset = getSerialisedTypeSize (value.getType());

    // The integer is the whole of the packed data; a serialiser that disagreed
    // with the sizing pass would make every echo corrupt.
    if (messageOffset + sizeof (int32_t) > bytes.size())
        throw std::logic_error ("Serialised MIDI message has an unexpected layout");
}

// No bounds check: the constructor has already made sure that four bytes exist at messageOffset.
void SerialisedShortMIDIMessage::setMessage (int32_t packedMessage) noexcept
{
    auto v = static_cast<uint32_t> (packedMessage);
    auto dest = bytes.data() + messageOffset;
    dest[0] = static_cast<uint8_t> (v);
    dest[1] = static_cast<uint8_t> (v >> 8);
    dest[2] = static_cast<uint8_t> (v >> 16);
    dest[3] = static_cast<uint8_t> (v >> 24);
}

// Each byte is widened to uint32 before shifting, so putting the top byte in bits 24-31 cannot
// overflow a signed int. The result is cast back to int32 only at the end.
int32_t SerialisedShortMIDIMessage::getMessage() const noexcept
{
    auto src = bytes.data() + messageOffset;
    return static_cast<int32_t> (static_cast<uint32_t> (src[0])
                                 | (static_cast<uint32_t> (src[1]) << 8)
                                 | (static_cast<uint32_t> (src[2]) << 16)
                                 | (static_cast<uint32_t> (src[3]) << 24));
}

} // namespace trel::MIDIEvents
