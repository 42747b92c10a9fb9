#include "kit/fifo.h"

#if defined(__x86_64__) || defined(__i386__)
 #include <immintrin.h>
#endif

namespace kit::fifo
{

namespace
{
    // Left unfilled: every byte is written before it is read, and a zero fill would
    // touch the whole capacity of every queue, so that each instance alive costs
    // its full queues in resident memory and page faults however little it uses.
    std::unique_ptr<uint8_t[]> makeBuffer (uint32_t capacityBytes)
    {
        return capacityBytes != 0 ? std::make_unique_for_overwrite<uint8_t[]> (capacityBytes) : nullptr;
    }
}

VariableSizeFIFO::VariableSizeFIFO (uint32_t capacityBytes)
    : buffer (makeBuffer (capacityBytes)),
      capacity (capacityBytes)
{
}

VariableSizeFIFO::~VariableSizeFIFO() = default;

void VariableSizeFIFO::lockWriters() noexcept
{
    // A plain busy wait: the holder only copies one record, and a writer on the
    // audio thread must neither sleep nor yield.
    while (writeLock.test_and_set (std::memory_order_acquire))
    {
       #if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
       #endif
    }
}

void VariableSizeFIFO::reset()
{
    WriterLockGuard guard (*this);
    readPos.store (0, std::memory_order_release);
    writePos.store (0, std::memory_order_release);
}

void VariableSizeFIFO::reset (uint32_t newCapacityBytes)
{
    if (newCapacityBytes == capacity)
        return reset();

    // Allocate and free outside the flag, so writers spin only for the swap.
    auto newBuffer = makeBuffer (newCapacityBytes);

    {
        WriterLockGuard guard (*this);
        buffer.swap (newBuffer);
        capacity = newCapacityBytes;
        readPos.store (0, std::memory_order_release);
        writePos.store (0, std::memory_order_release);
    }
}

int64_t VariableSizeFIFO::findWritePosition (uint32_t w, uint32_t r, uint32_t c, uint64_t t, bool& needsMarker) noexcept
{
    needsMarker = false;

    if (t >= c)
        return -1;

    if (w < r)
        return w + t < r ? int64_t (w) : -1;

    // Here w >= r: room from w to the end, and maybe before r.
    if (w + t < c || (w + t == c && r > 0))
        return w;

    if (t < r)
    {
        // Nothing fits in the tail. A marker tells the reader to go back to 0; with
        // fewer than 4 bytes left there is no room for one, and the reader wraps
        // there by itself.
        needsMarker = (c - w >= headerSize);
        return 0;
    }

    return -1;
}

} // namespace kit::fifo
