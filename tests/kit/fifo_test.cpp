#include "kit/fifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using kit::fifo::VariableSizeFIFO;

namespace
{
    // Recognisable bytes for record `seq` of `size` bytes.
    std::vector<uint8_t> makeRecord (uint32_t seq, uint32_t size)
    {
        std::vector<uint8_t> r (size);

        for (uint32_t i = 0; i < size; ++i)
            r[i] = static_cast<uint8_t> (seq * 37 + i * 11 + size);

        return r;
    }

    bool pushRecord (VariableSizeFIFO& f, uint32_t seq, uint32_t size)
    {
        auto r = makeRecord (seq, size);
        return f.push (r.data(), size);
    }

    std::vector<std::vector<uint8_t>> popAll (VariableSizeFIFO& f)
    {
        std::vector<std::vector<uint8_t>> out;
        f.popAllAvailable ([&] (const void* d, uint32_t n)
        {
            auto* p = static_cast<const uint8_t*> (d);
            out.emplace_back (p, p + n);
        });
        return out;
    }

    // Leaves an empty ring with both positions at p (p is 0 or at least 5, as a
    // record takes at least 5 bytes).
    void moveEmptyRingTo (VariableSizeFIFO& f, uint32_t p)
    {
        f.reset();

        if (p != 0)
        {
            ASSERT_TRUE (pushRecord (f, 999, p - VariableSizeFIFO::headerSize));
            ASSERT_TRUE (f.pop ([] (const void*, uint32_t) {}));
        }

        ASSERT_EQ (f.getReadPosition(), p);
        ASSERT_EQ (f.getWritePosition(), p);
    }
}

//==============================================================================
// Every start position of a small ring against every record size: ASan catches
// any byte written or read past the end (the ring is allocated to its exact size),
// the contents catch lost, reordered or torn records, and the first push checks
// which sizes fit in an empty ring at that position.
TEST (VariableSizeFIFO, EveryTailPositionWithOddSizes)
{
    for (uint32_t capacity : { 48u, 53u })
    {
        VariableSizeFIFO fifo (capacity);

        for (uint32_t start = 0; start < capacity; start = (start == 0 ? 5 : start + 1))
        {
            for (uint32_t size = 1; size < capacity; ++size)
            {
                SCOPED_TRACE ("capacity " + std::to_string (capacity) + ", start " + std::to_string (start)
                              + ", size " + std::to_string (size));
                moveEmptyRingTo (fifo, start);

                const uint32_t total = size + VariableSizeFIFO::headerSize;
                const bool fitsAtStart = start + total < capacity || (start + total == capacity && start > 0);
                const bool fitsAfterWrap = total < start;
                const bool shouldFit = fitsAtStart || fitsAfterWrap;

                uint32_t seq = 0;

                for (int round = 0; round < 4; ++round)
                {
                    std::vector<std::vector<uint8_t>> pushed;

                    // Alternate two sizes so that positions drift through the tail.
                    for (;;)
                    {
                        const uint32_t n = (seq % 2 == 0) ? size : (size % 3) + 1;

                        if (! pushRecord (fifo, seq, n))
                            break;

                        pushed.push_back (makeRecord (seq, n));
                        ++seq;
                        ASSERT_LT (pushed.size(), capacity) << "a full ring accepted more";
                    }

                    if (round == 0)
                    {
                        EXPECT_EQ (! pushed.empty(), shouldFit);
                    }

                    EXPECT_EQ (popAll (fifo), pushed);
                    EXPECT_TRUE (fifo.isEmpty());
                    EXPECT_FALSE (fifo.pop ([] (const void*, uint32_t) { FAIL(); }));
                }
            }
        }
    }
}

TEST (VariableSizeFIFO, WriteRuleEdgeCases)
{
    constexpr uint32_t C = 64;
    VariableSizeFIFO fifo (C);

    // A record exactly filling the ring up to its end is refused while R is 0
    // (W would come back to R and the ring would look empty) ...
    EXPECT_FALSE (pushRecord (fifo, 1, C - 4));
    // ... and also from R = W = 0 after a reset: nothing bigger than C - 5 fits an empty ring at 0.
    EXPECT_TRUE (pushRecord (fifo, 1, C - 5));
    EXPECT_EQ (fifo.getWritePosition(), C - 1);   // one byte short of the end: no room for a marker
    EXPECT_EQ (popAll (fifo).size(), 1u);

    // ... but accepted when R > 0, and W comes back to 0.
    moveEmptyRingTo (fifo, 20);
    EXPECT_TRUE (pushRecord (fifo, 2, C - 20 - 4));
    EXPECT_EQ (fifo.getWritePosition(), 0u);
    EXPECT_EQ (popAll (fifo), std::vector<std::vector<uint8_t>> { makeRecord (2, C - 24) });

    // A record that does not fit before the end goes to 0 behind a marker when it
    // fits before R, and the reader follows the marker.
    moveEmptyRingTo (fifo, 40);
    EXPECT_TRUE (pushRecord (fifo, 3, 30));        // 34 bytes: not before the end, fits before 40
    EXPECT_EQ (fifo.getWritePosition(), 34u);
    EXPECT_EQ (popAll (fifo), std::vector<std::vector<uint8_t>> { makeRecord (3, 30) });

    // W < R: the record must end strictly before R.
    moveEmptyRingTo (fifo, 40);
    EXPECT_TRUE (pushRecord (fifo, 4, 21));        // 25 bytes wrap: W = 25, R = 40
    EXPECT_EQ (fifo.getWritePosition(), 25u);
    EXPECT_FALSE (pushRecord (fifo, 5, 11));       // would end at 40 = R
    EXPECT_TRUE (pushRecord (fifo, 5, 10));        // ends at 39
    EXPECT_FALSE (pushRecord (fifo, 6, 1));        // full
    EXPECT_EQ (popAll (fifo), (std::vector<std::vector<uint8_t>> { makeRecord (4, 21), makeRecord (5, 10) }));

    // Empty records would read as a wrap marker, oversized ones never fit.
    fifo.reset();
    uint8_t byte = 1;
    EXPECT_FALSE (fifo.push (&byte, 0));
    EXPECT_FALSE (fifo.push (&byte, 0xFFFFFFFFu));
    EXPECT_TRUE (fifo.isEmpty());
}

TEST (VariableSizeFIFO, TailWithoutRoomForAMarker)
{
    // W ends 1, 2 and 3 bytes before the end: the next record must go to 0
    // without writing a marker past the end, and the reader must wrap there.
    constexpr uint32_t C = 100;

    for (uint32_t gap = 1; gap < VariableSizeFIFO::headerSize; ++gap)
    {
        SCOPED_TRACE ("gap " + std::to_string (gap));
        VariableSizeFIFO fifo (C);
        moveEmptyRingTo (fifo, 50);

        ASSERT_TRUE (pushRecord (fifo, 1, C - 50 - gap - 4));
        ASSERT_EQ (fifo.getWritePosition(), C - gap);
        ASSERT_TRUE (pushRecord (fifo, 2, 7));
        ASSERT_EQ (fifo.getWritePosition(), 11u);

        // Read one at a time so the reader meets the bare tail on its own.
        std::vector<std::vector<uint8_t>> got;
        auto collect = [&] (const void* d, uint32_t n) { got.emplace_back ((const uint8_t*) d, (const uint8_t*) d + n); };
        EXPECT_TRUE (fifo.pop (collect));
        EXPECT_EQ (fifo.getReadPosition(), C - gap);
        EXPECT_TRUE (fifo.pop (collect));
        EXPECT_FALSE (fifo.pop (collect));
        EXPECT_EQ (got, (std::vector<std::vector<uint8_t>> { makeRecord (1, C - 54 - gap), makeRecord (2, 7) }));
    }
}

TEST (VariableSizeFIFO, FullRingRefusesWithoutChange)
{
    VariableSizeFIFO fifo (256);
    uint32_t accepted = 0;

    while (pushRecord (fifo, accepted, 13))
        ++accepted;

    EXPECT_EQ (accepted, 255u / 17u);
    const auto w = fifo.getWritePosition();
    EXPECT_FALSE (pushRecord (fifo, 100, 1));
    EXPECT_EQ (fifo.getWritePosition(), w);

    // W is one byte short of the end and R is 0. The room before R must exceed
    // the record (W may not reach R), so one pop is not enough, two are.
    EXPECT_EQ (fifo.getWritePosition(), 255u);
    EXPECT_TRUE (fifo.pop ([] (const void*, uint32_t n) { EXPECT_EQ (n, 13u); }));
    EXPECT_FALSE (pushRecord (fifo, 101, 13));
    EXPECT_TRUE (fifo.pop ([] (const void*, uint32_t n) { EXPECT_EQ (n, 13u); }));
    EXPECT_TRUE (pushRecord (fifo, accepted, 13));
    EXPECT_FALSE (pushRecord (fifo, 102, 13));

    auto all = popAll (fifo);
    ASSERT_EQ (all.size(), accepted - 1);
    EXPECT_EQ (all.back(), makeRecord (accepted, 13));
}

TEST (VariableSizeFIFO, ResetKeepsCapacityAndResizeChangesIt)
{
    VariableSizeFIFO fifo (8);
    EXPECT_EQ (fifo.getCapacity(), 8u);
    EXPECT_FALSE (pushRecord (fifo, 1, 5));   // 9 bytes never fit 8

    fifo.reset (1024);
    EXPECT_EQ (fifo.getCapacity(), 1024u);

    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_TRUE (pushRecord (fifo, i, 50));

    fifo.reset();
    EXPECT_EQ (fifo.getCapacity(), 1024u);
    EXPECT_TRUE (fifo.isEmpty());
    EXPECT_EQ (fifo.getReadPosition(), 0u);
    EXPECT_EQ (fifo.getWritePosition(), 0u);
    EXPECT_TRUE (pushRecord (fifo, 20, 1000));
    EXPECT_EQ (popAll (fifo), std::vector<std::vector<uint8_t>> { makeRecord (20, 1000) });

    VariableSizeFIFO none;
    EXPECT_FALSE (pushRecord (none, 1, 1));
    EXPECT_FALSE (none.pop ([] (const void*, uint32_t) {}));
}

TEST (VariableSizeFIFO, InPlaceWriter)
{
    VariableSizeFIFO fifo (64);

    EXPECT_TRUE (fifo.push (6, [] (void* dest)
    {
        const uint16_t a = 0x1234;
        const uint32_t b = 0xDEADBEEF;
        std::memcpy (dest, &a, 2);
        std::memcpy (static_cast<uint8_t*> (dest) + 2, &b, 4);
    }));

    // A writer that throws publishes nothing and releases the writers' flag.
    EXPECT_THROW (fifo.push (4, [] (void*) { throw std::runtime_error ("no"); }), std::runtime_error);
    EXPECT_TRUE (pushRecord (fifo, 1, 3));

    std::vector<uint32_t> sizes;
    fifo.popAllAvailable ([&] (const void* d, uint32_t n)
    {
        sizes.push_back (n);

        if (n == 6)
        {
            uint16_t a;
            uint32_t b;
            std::memcpy (&a, d, 2);
            std::memcpy (&b, static_cast<const uint8_t*> (d) + 2, 4);
            EXPECT_EQ (a, 0x1234);
            EXPECT_EQ (b, 0xDEADBEEFu);
        }
    });
    EXPECT_EQ (sizes, (std::vector<uint32_t> { 6, 3 }));
}

TEST (VariableSizeFIFO, DrainReadsASnapshotAndFreesSpaceAtTheEnd)
{
    VariableSizeFIFO fifo (64);
    ASSERT_TRUE (pushRecord (fifo, 1, 20));
    ASSERT_TRUE (pushRecord (fifo, 2, 20));

    uint32_t seen = 0;
    const auto count = fifo.popAllAvailable ([&] (const void*, uint32_t)
    {
        // Space is freed only when the drain ends, and records pushed now wait
        // for the next drain.
        if (seen++ == 0)
        {
            EXPECT_FALSE (pushRecord (fifo, 3, 20));
            EXPECT_TRUE (pushRecord (fifo, 4, 5));
        }
    });

    EXPECT_EQ (count, 2u);
    EXPECT_EQ (popAll (fifo), std::vector<std::vector<uint8_t>> { makeRecord (4, 5) });
}

// A reader that looks at the queued records first and then takes only some:
// peeking consumes nothing (also across the ring's wrap), and a partial pop
// leaves the rest queued in order, however it stops.
TEST (VariableSizeFIFO, PeekThenTakePartOfTheRecords)
{
    struct Case { const char* name; uint32_t maxRecords; int stopAfter; size_t taken; };

    const Case cases[] = {
        { "limit of two",                2, -1, 2 },
        { "callback stops at the first", 9,  0, 1 },
        { "callback stops at the third", 9,  2, 3 },
        { "limit above what is queued",  9, -1, 4 },
        { "limit of none",               0, -1, 0 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        VariableSizeFIFO fifo (64);
        moveEmptyRingTo (fifo, 40);   // the second record wraps to offset 0

        for (uint32_t seq = 0; seq < 4; ++seq)
            ASSERT_TRUE (pushRecord (fifo, seq, 6));

        std::vector<std::vector<uint8_t>> peeked;
        EXPECT_EQ (fifo.peekAvailable ([&] (const void* d, uint32_t n)
        {
            auto* p = static_cast<const uint8_t*> (d);
            peeked.emplace_back (p, p + n);
        }), 4u);

        EXPECT_EQ (fifo.getReadPosition(), 40u);
        ASSERT_EQ (peeked.size(), 4u);

        std::vector<std::vector<uint8_t>> taken;
        const auto count = fifo.popAvailableWhile (c.maxRecords, [&] (const void* d, uint32_t n)
        {
            auto* p = static_cast<const uint8_t*> (d);
            taken.emplace_back (p, p + n);
            return static_cast<int> (taken.size()) - 1 != c.stopAfter;
        });

        EXPECT_EQ (count, c.taken);
        EXPECT_EQ (taken, std::vector<std::vector<uint8_t>> (peeked.begin(), peeked.begin() + c.taken));
        EXPECT_EQ (popAll (fifo), std::vector<std::vector<uint8_t>> (peeked.begin() + c.taken, peeked.end()));
        EXPECT_TRUE (fifo.isEmpty());
    }
}

TEST (VariableSizeFIFO, ThrowingReaderConsumesTheRecordsItSaw)
{
    VariableSizeFIFO fifo (128);

    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_TRUE (pushRecord (fifo, i, 10));

    uint32_t calls = 0;
    EXPECT_THROW (fifo.popAllAvailable ([&] (const void*, uint32_t)
    {
        if (++calls == 2)
            throw std::runtime_error ("bad record");
    }), std::runtime_error);

    EXPECT_EQ (popAll (fifo), (std::vector<std::vector<uint8_t>> { makeRecord (2, 10), makeRecord (3, 10) }));
}

//==============================================================================
// Several writers (one through the in-place writer) against one reader on a
// small ring, so that it is often full and wraps constantly. Each record
// carries its writer, a per-writer sequence number and bytes derived from both:
// the reader checks that nothing is lost, duplicated, reordered or torn.
TEST (VariableSizeFIFO, ConcurrentWritersOneReader)
{
    constexpr uint32_t numWriters = 4, recordsPerWriter = 20000;
    VariableSizeFIFO fifo (509);

    auto payloadSize = [] (uint32_t writer, uint32_t seq) { return (seq * 7 + writer * 3) % 29; };
    auto payloadByte = [] (uint32_t writer, uint32_t seq, uint32_t i) { return uint8_t (writer * 31 + seq * 13 + i); };

    std::vector<std::thread> writers;

    for (uint32_t w = 0; w < numWriters; ++w)
    {
        writers.emplace_back ([&, w]
        {
            std::vector<uint8_t> record;

            for (uint32_t seq = 0; seq < recordsPerWriter; ++seq)
            {
                const auto n = payloadSize (w, seq);
                record.resize (8 + n);
                std::memcpy (record.data(), &w, 4);
                std::memcpy (record.data() + 4, &seq, 4);

                for (uint32_t i = 0; i < n; ++i)
                    record[8 + i] = payloadByte (w, seq, i);

                for (;;)
                {
                    const bool ok = (w == 0)
                        ? fifo.push (uint32_t (record.size()), [&] (void* dest) { std::memcpy (dest, record.data(), record.size()); })
                        : fifo.push (record.data(), uint32_t (record.size()));

                    if (ok)
                        break;

                    std::this_thread::yield();
                }
            }
        });
    }

    std::vector<uint32_t> nextSeq (numWriters, 0);
    uint32_t received = 0, failures = 0;

    auto check = [&] (const void* data, uint32_t size)
    {
        auto* p = static_cast<const uint8_t*> (data);
        uint32_t w, seq;

        if (size < 8)
            return (void) ++failures;

        std::memcpy (&w, p, 4);
        std::memcpy (&seq, p + 4, 4);

        if (w >= numWriters || seq != nextSeq[w] || size != 8 + payloadSize (w, seq))
            return (void) ++failures;

        for (uint32_t i = 0; i < size - 8; ++i)
            if (p[8 + i] != payloadByte (w, seq, i))
                return (void) ++failures;

        ++nextSeq[w];
        ++received;
    };

    for (uint32_t turn = 0; received < numWriters * recordsPerWriter && failures == 0; ++turn)
    {
        const bool gotAny = (turn % 2 == 0) ? fifo.pop (check) : fifo.popAllAvailable (check) != 0;

        if (! gotAny)
            std::this_thread::yield();
    }

    for (auto& t : writers)
        t.join();

    EXPECT_EQ (failures, 0u);
    EXPECT_EQ (received, numWriters * recordsPerWriter);
    EXPECT_TRUE (fifo.isEmpty());
}
