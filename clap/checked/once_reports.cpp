#include "clap/checked/once_reports.h"

namespace clap::checked {

namespace {

// FNV-1a over the kind, a separator no text holds, and the detail.
uint64_t hashOf(std::string_view kind, std::string_view detail) noexcept {
    uint64_t h = 14695981039346656037ull;
    auto add = [&h](unsigned char c) {
        h ^= c;
        h *= 1099511628211ull;
    };
    for (char c : kind)
        add(static_cast<unsigned char>(c));
    add(0);
    for (char c : detail)
        add(static_cast<unsigned char>(c));
    return h == 0 ? 1 : h;
}

}  // namespace

bool OnceReports::first(std::string_view kind, std::string_view detail) noexcept {
    const uint64_t key = hashOf(kind, detail);
    const size_t start = static_cast<size_t>(key % kindSlots);
    for (size_t probe = 0; probe < kindSlots; ++probe) {
        auto& slot = kinds_[(start + probe) % kindSlots];
        uint64_t seen = slot.load(std::memory_order_acquire);
        if (seen == key)
            return false;
        if (seen == 0) {
            if (slot.compare_exchange_strong(seen, key, std::memory_order_acq_rel))
                return true;
            // Another thread took this slot first: with this kind, or another.
            if (seen == key)
                return false;
        }
    }
    // Far more kinds than this program has: stay quiet rather than flood.
    return false;
}

void OnceReports::defer(Sink sink, clap_log_severity severity, const char* text) noexcept {
    if (!text)
        return;
    const size_t index = nextDeferred_.fetch_add(1, std::memory_order_acq_rel);
    if (index >= deferred_.size())
        return;
    auto& slot = deferred_[index];
    slot.sink = sink;
    slot.severity = severity;
    slot.text.store(text, std::memory_order_release);
}

bool OnceReports::hasDeferred() const noexcept {
    const size_t used = std::min(nextDeferred_.load(std::memory_order_acquire), deferred_.size());
    for (size_t i = 0; i < used; ++i)
        if (deferred_[i].text.load(std::memory_order_acquire) != nullptr)
            return true;
    return false;
}

}  // namespace clap::checked
