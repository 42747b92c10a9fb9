/*
 * Checks a serialized ValueTree blob by walking it with a cursor that never moves past its end,
 * before JUCE's reader sees it. isWellFormedValueTreeStream hands the bytes to a private walker:
 * checkTree reads the type name, each property name with its var through checkVar, then the
 * children recursively. checkArray briefly narrows the end to the array's declared content. The
 * walker's pos and end are its only state; every read moves pos forward, and the first failure
 * returns false through every caller.
 */
#include "plugin/value_tree_stream_check.h"

#include <cstdint>
#include <limits>

namespace trel::plugin
{

namespace
{

class ValueTreeStreamCheck
{
public:
    static constexpr int maxDepth = maxValueTreeStreamDepth;

    static bool isWellFormed (const void* data, size_t size) noexcept
    {
        // An empty blob holds no type name, so it fails just like a null pointer.
        if (data == nullptr || size == 0)
            return false;

        ValueTreeStreamCheck check (static_cast<const uint8_t*> (data), size);
        return check.checkTree (0);
    }

private:
    ValueTreeStreamCheck (const uint8_t* data, size_t size) noexcept
        : pos (data), end (data + size) {}

    const uint8_t* pos;
    const uint8_t* end;

    size_t remaining() const noexcept     { return static_cast<size_t> (end - pos); }

    // JUCE's var stream markers.
    enum : uint8_t
    {
        markerInt = 1, markerBoolTrue = 2, markerBoolFalse = 3, markerDouble = 4,
        markerString = 5, markerInt64 = 6, markerArray = 7, markerBinary = 8,
        markerUndefined = 9
    };

    /// A zero-terminated string that ends before the end of the data (JUCE's
    /// reader would run on through the end, reading zeros).
    bool readString (bool& isEmpty) noexcept
    {
        const auto* start = pos;

        while (pos < end)
        {
            if (*pos++ == 0)
            {
                // pos has already passed the terminator, so a distance of 1 means the terminator
                // was the first byte; "ab\0" gives 3 and is not empty.
                isEmpty = (pos - start) == 1;
                return true;
            }
        }

        return false;
    }

    bool readNonEmptyString() noexcept
    {
        bool isEmpty = true;
        return readString (isEmpty) && ! isEmpty;
    }

    /// A compressed int that JUCE reads as a non-negative int.
    bool readCount (uint32_t& result) noexcept
    {
        if (pos >= end)
            return false;

        const uint8_t sizeByte = *pos++;

        // The high bit marks a negative number in this encoding, and no count or size may be
        // negative.
        if ((sizeByte & 0x80) != 0)      // negative
            return false;

        const uint32_t numBytes = sizeByte;

        // A byte of 2 followed by 0x34 0x12 reads as 0x1234 = 4660; more than four bytes cannot
        // fit an int.
        if (numBytes > 4 || numBytes > remaining())
            return false;

        uint32_t value = 0;

        for (uint32_t i = 0; i < numBytes; ++i)
            value |= static_cast<uint32_t> (pos[i]) << (8 * i);

        pos += numBytes;

        // Four bytes can reach past INT32_MAX, which JUCE would read as a negative int.
        if (value > static_cast<uint32_t> (std::numeric_limits<int32_t>::max()))
            return false;

        result = value;
        return true;
    }

    bool checkTree (int depth) noexcept
    {
        // The root tree is depth 0, so trees may nest up to 64 levels below it.
        if (depth > maxDepth)
            return false;

        if (! readNonEmptyString())
            return false;

        uint32_t numProperties = 0;

        // Each property takes at least 3 bytes: a one-character name, its
        // terminator and a var size.
        if (! readCount (numProperties) || numProperties > remaining() / 3)
            return false;

        // Properties share the tree's depth; only arrays inside their vars go deeper.
        for (uint32_t i = 0; i < numProperties; ++i)
            if (! readNonEmptyString() || ! checkVar (depth))
                return false;

        uint32_t numChildren = 0;

        // A child takes at least 4 bytes: a one-character type, its terminator
        // and two counts.
        if (! readCount (numChildren) || numChildren > remaining() / 4)
            return false;

        for (uint32_t i = 0; i < numChildren; ++i)
            if (! checkTree (depth + 1))
                return false;

        return true;
    }

    bool checkVar (int depth) noexcept
    {
        uint32_t size = 0;

        if (! readCount (size) || size > remaining())
            return false;

        // A size of 0 has no type byte at all.
        if (size == 0)
            return true;        // void

        // size is at least 1 and no larger than remaining(), so this byte exists and contentSize
        // bytes follow it.
        const uint8_t marker = *pos++;
        const size_t contentSize = size - 1;

        switch (marker)
        {
            case markerInt:         return skipExactly (contentSize, 4);
            case markerInt64:
            case markerDouble:      return skipExactly (contentSize, 8);
            case markerBoolTrue:
            case markerBoolFalse:
            case markerUndefined:   return contentSize == 0;
            case markerString:
            // The content is not inspected, but its length was already bounded by remaining().
            case markerBinary:      pos += contentSize; return true;
            case markerArray:       return checkArray (contentSize, depth + 1);
            default:                return false;
        }
    }

    bool skipExactly (size_t contentSize, size_t expected) noexcept
    {
        if (contentSize != expected)
            return false;

        pos += contentSize;
        return true;
    }

    /// An array's elements are read one after the other from the stream, so they
    /// must fill its declared content exactly.
    bool checkArray (size_t contentSize, int depth) noexcept
    {
        if (depth > maxDepth)
            return false;

        const auto* contentEnd = pos + contentSize;
        const auto* outerEnd = end;
        // With end narrowed, every nested readCount and size check stops at contentEnd; the outer
        // end is restored on every path below.
        end = contentEnd;

        uint32_t numElements = 0;
        // Each element takes at least its one size byte, so this bounds the loop by the content
        // length.
        bool ok = readCount (numElements) && numElements <= remaining();

        for (uint32_t i = 0; ok && i < numElements; ++i)
            ok = checkVar (depth);

        // Leftover bytes in the declared content also fail.
        ok = ok && pos == contentEnd;
        end = outerEnd;
        return ok;
    }
};

} // namespace

bool isWellFormedValueTreeStream (const void* data, size_t size) noexcept
{
    return ValueTreeStreamCheck::isWellFormed (data, size);
}

} // namespace trel::plugin
