#pragma once

// A lock-free ring of variable-size records, for handing small messages from
// any number of writer threads (including the audio thread) to one reader.
//
// Layout: a ring of C bytes with a read position R and a write position W
// (byte offsets). A record is a 32-bit little-endian payload length n followed
// by the n payload bytes, so it takes n + 4 bytes and never straddles the end
// of the ring. A length word of 0 is a wrap marker: the reader carries on at
// offset 0. When fewer than 4 bytes are left before the end there is no room
// for a marker, and the reader wraps there without one. R == W means empty;
// a write never makes W equal R, so a full ring never looks empty.
//
// Writers are serialised by a flag that is only ever held for one copy into
// the ring; nothing here sleeps or allocates after construction. push() waits
// for the flag; tryPush() never does, and is what a writer that must not wait
// for another thread (the audio thread) uses: a writer it preempted may hold
// the flag for as long as it stays preempted. The reader is lock-free and must
// be a single thread at a time.
//
// Record data handed to callbacks is not aligned: read multi-byte fields with
// std::memcpy.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

namespace kit::fifo
{

class VariableSizeFIFO
{
public:
    /// Bytes taken by each record's length word.
    static constexpr uint32_t headerSize = 4;

    /// Makes a ring of the given number of bytes (a ring smaller than 5 bytes
    /// accepts nothing).
    explicit VariableSizeFIFO (uint32_t capacityBytes = 0);
    ~VariableSizeFIFO();

    VariableSizeFIFO (const VariableSizeFIFO&) = delete;
    VariableSizeFIFO& operator= (const VariableSizeFIFO&) = delete;

    /// Empties the ring, keeping its allocation. Taken under the writers' flag,
    /// so it is safe against concurrent writers, but not against the reader.
    void reset();

    /// Empties the ring and gives it a new capacity (reallocating when the size
    /// changes). Safe against concurrent writers; not against the reader, and it
    /// allocates, so never from the audio thread.
    void reset (uint32_t newCapacityBytes);

    uint32_t getCapacity() const noexcept     { return capacity; }

    /// Copies one record in. Returns false, leaving the ring unchanged, when the
    /// record does not fit or is empty (an empty record would read as a wrap marker).
    bool push (const void* data, uint32_t size) noexcept
    {
        return push (size, [data, size] (void* dest) noexcept { std::memcpy (dest, data, size); });
    }

    /// Reserves a record of `size` payload bytes and calls writer(void* dest) to fill
    /// it in place (dest is not aligned). The writer runs while the other writers
    /// spin, so it must be short. If it throws, nothing is published.
    template <typename Writer>
    bool push (uint32_t size, Writer&& writer)      { return pushRecord (size, writer, true); }

    /// Like push, but returns false at once, leaving the ring unchanged, when
    /// another writer holds the writers' flag: it never waits for another thread.
    template <typename Writer>
    bool tryPush (uint32_t size, Writer&& writer)   { return pushRecord (size, writer, false); }

    /// Reads the oldest record, if any: callback(const void* data, uint32_t size).
    /// The data is valid only during the callback. Returns false when empty.
    template <typename Handler>
    bool pop (Handler&& callback);

    /// Reads every record that was complete when the call began (records pushed
    /// meanwhile wait for the next call) and frees their space once at the end.
    /// Returns the number of records handed to the callback. If the callback
    /// throws, the records read so far, the throwing one included, are consumed.
    template <typename Handler>
    uint32_t popAllAvailable (Handler&& callback);

    /// Like popAllAvailable, but takes at most maxRecords records and stops
    /// after the first record for which callback(const void* data, uint32_t size)
    /// returns false. Only the records handed to the callback are consumed; the
    /// rest stay queued, oldest first. Returns the number handed over.
    template <typename Handler>
    uint32_t popAvailableWhile (uint32_t maxRecords, Handler&& callback);

    /// Hands every record that is complete now to callback(const void* data,
    /// uint32_t size), oldest first, without consuming any. Reader only: the
    /// data stays valid until the reader consumes it. Returns the number seen.
    template <typename Handler>
    uint32_t peekAvailable (Handler&& callback) const;

    bool isEmpty() const noexcept
    {
        return readPos.load (std::memory_order_acquire) == writePos.load (std::memory_order_acquire);
    }

    /// Current positions, for diagnostics and tests.
    uint32_t getReadPosition() const noexcept   { return readPos.load (std::memory_order_acquire); }
    uint32_t getWritePosition() const noexcept  { return writePos.load (std::memory_order_acquire); }

private:
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t capacity = 0;
    std::atomic<uint32_t> readPos { 0 }, writePos { 0 };
    std::atomic_flag writeLock = ATOMIC_FLAG_INIT;

    void lockWriters() noexcept;
    bool tryLockWriters() noexcept  { return ! writeLock.test_and_set (std::memory_order_acquire); }
    void unlockWriters() noexcept   { writeLock.clear (std::memory_order_release); }

    template <typename Writer>
    bool pushRecord (uint32_t size, Writer& writer, bool waitForWriters);

    // Where a record of total size t goes, or -1 when it does not fit; sets
    // needsMarker when a wrap marker has to be written at w first.
    static int64_t findWritePosition (uint32_t w, uint32_t r, uint32_t c, uint64_t t, bool& needsMarker) noexcept;

    // The reader's next record position from `pos`, following wrap markers and
    // the marker-less tail; returns the record's payload size via `size`
    // (0 when pos reached `end`).
    bool nextRecord (uint32_t& pos, uint32_t end, uint32_t& size) const noexcept;

    struct WriterLockGuard
    {
        VariableSizeFIFO& f;
        explicit WriterLockGuard (VariableSizeFIFO& fifo) noexcept : f (fifo)  { f.lockWriters(); }
        WriterLockGuard (VariableSizeFIFO& fifo, std::adopt_lock_t) noexcept : f (fifo) {}   // flag already taken
        ~WriterLockGuard()                                                    { f.unlockWriters(); }
    };
};

//==============================================================================
template <typename Writer>
bool VariableSizeFIFO::pushRecord (uint32_t size, Writer& writer, bool waitForWriters)
{
    if (size == 0)
        return false;

    if (waitForWriters)
        lockWriters();
    else if (! tryLockWriters())
        return false;

    const WriterLockGuard unlock (*this, std::adopt_lock);

    const auto c = capacity;
    const auto w = writePos.load (std::memory_order_relaxed);   // only writers change it, under the flag
    const auto r = readPos.load (std::memory_order_acquire);    // the reader is done with bytes before r
    const uint64_t total = uint64_t (size) + headerSize;

    bool needsMarker = false;
    const auto pos = findWritePosition (w, r, c, total, needsMarker);

    if (pos < 0)
        return false;

    auto* dest = buffer.get() + pos;
    writer (static_cast<void*> (dest + headerSize));   // may throw: nothing is published then

    if (needsMarker)
    {
        const uint32_t zero = 0;
        std::memcpy (buffer.get() + w, &zero, headerSize);
    }

    std::memcpy (dest, &size, headerSize);
    writePos.store (static_cast<uint32_t> ((uint64_t (pos) + total) % c), std::memory_order_release);
    return true;
}

inline bool VariableSizeFIFO::nextRecord (uint32_t& pos, uint32_t end, uint32_t& size) const noexcept
{
    while (pos != end)
    {
        // Too close to the end for a length word: the writer wrapped without a marker.
        if (capacity - pos < headerSize)
        {
            pos = 0;
            continue;
        }

        uint32_t n;
        std::memcpy (&n, buffer.get() + pos, headerSize);

        if (n == 0)
        {
            pos = 0;
            continue;
        }

        size = n;
        return true;
    }

    return false;
}

template <typename Handler>
bool VariableSizeFIFO::pop (Handler&& callback)
{
    auto r = readPos.load (std::memory_order_relaxed);   // only the reader changes it
    const auto w = writePos.load (std::memory_order_acquire);
    uint32_t size = 0;

    if (! nextRecord (r, w, size))
    {
        if (r != readPos.load (std::memory_order_relaxed))
            readPos.store (r, std::memory_order_release);

        return false;
    }

    struct Publish
    {
        std::atomic<uint32_t>& target;
        uint32_t value;
        ~Publish()  { target.store (value, std::memory_order_release); }
    } publish { readPos, static_cast<uint32_t> ((uint64_t (r) + size + headerSize) % capacity) };

    callback (static_cast<const void*> (buffer.get() + r + headerSize), size);
    return true;
}

template <typename Handler>
uint32_t VariableSizeFIFO::popAllAvailable (Handler&& callback)
{
    return popAvailableWhile (std::numeric_limits<uint32_t>::max(), [&] (const void* data, uint32_t size)
    {
        callback (data, size);
        return true;
    });
}

template <typename Handler>
uint32_t VariableSizeFIFO::popAvailableWhile (uint32_t maxRecords, Handler&& callback)
{
    const auto start = readPos.load (std::memory_order_relaxed);
    const auto w = writePos.load (std::memory_order_acquire);

    struct Publish
    {
        std::atomic<uint32_t>& target;
        uint32_t value, original;
        ~Publish()  { if (value != original) target.store (value, std::memory_order_release); }
    } publish { readPos, start, start };

    uint32_t count = 0, size = 0;
    auto r = start;

    while (count < maxRecords && nextRecord (r, w, size))
    {
        const auto* data = buffer.get() + r + headerSize;
        r = static_cast<uint32_t> ((uint64_t (r) + size + headerSize) % capacity);
        publish.value = r;
        ++count;

        if (! callback (static_cast<const void*> (data), size))
            break;
    }

    return count;
}

template <typename Handler>
uint32_t VariableSizeFIFO::peekAvailable (Handler&& callback) const
{
    const auto w = writePos.load (std::memory_order_acquire);
    uint32_t count = 0, size = 0;
    auto r = readPos.load (std::memory_order_relaxed);

    while (nextRecord (r, w, size))
    {
        callback (static_cast<const void*> (buffer.get() + r + headerSize), size);
        r = static_cast<uint32_t> ((uint64_t (r) + size + headerSize) % capacity);
        ++count;
    }

    return count;
}

} // namespace kit::fifo
