#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clap/abi/ext/log.h"

namespace clap::checked {

// Which kinds of misbehaviour one plug-in instance has reported already, and
// the reports made on the audio side that wait for the main thread.
//
// A host that breaks a rule once usually breaks it on every call: a process
// call on a thread the host itself calls wrong comes hundreds of times a
// second. Each kind is reported the first time only; a log that floods hides
// what matters and costs the audio thread real time.
//
// Every function here may run on any thread, the audio thread among them: no
// lock, no allocation, no system call.
class OnceReports {
public:
    // Where a report goes once it is emitted.
    enum class Sink : uint8_t {
        hostBreach,     // a host breach: the plug-in's log hook, then the host log
        hostLog,        // the host log (or standard error) with its severity
        standardError,  // a line on standard error
    };

    OnceReports() = default;
    OnceReports(const OnceReports&) = delete;
    OnceReports& operator=(const OnceReports&) = delete;

    // True only for the first call with this kind. A kind is a fixed text, or
    // a text's fixed part and a name (the call a wrong-thread report names);
    // the numbers a report carries are not part of its kind.
    bool first(std::string_view kind, std::string_view detail = {}) noexcept;

    // Keeps a text that lives as long as the program (a literal) for the main
    // thread. Meant for kinds that first() has just let through, so the list
    // never holds more than the number of kinds the audio side has; one past
    // that is dropped rather than waited for.
    void defer(Sink sink, clap_log_severity severity, const char* text) noexcept;

    bool hasDeferred() const noexcept;

    // Hands every kept text to emit(sink, severity, text), oldest first, each
    // once even when two threads drain together.
    template <typename Emit>
    void drain(Emit&& emit) {
        const size_t used = std::min(nextDeferred_.load(std::memory_order_acquire), deferred_.size());
        for (size_t i = 0; i < used; ++i) {
            auto& slot = deferred_[i];
            if (const char* text = slot.text.exchange(nullptr, std::memory_order_acq_rel))
                emit(slot.sink, slot.severity, text);
        }
    }

private:
    static constexpr size_t kindSlots = 256;
    static constexpr size_t deferredSlots = 64;

    // Open addressing over 64-bit hashes of the kind; 0 marks a free slot.
    // Kinds are never removed, so a kind is either found on its probe path or
    // claims the first free slot there.
    std::array<std::atomic<uint64_t>, kindSlots> kinds_{};

    // Each slot is written once: its sink and severity, then (released) the text.
    struct Deferred {
        std::atomic<const char*> text{nullptr};
        Sink sink = Sink::hostBreach;
        clap_log_severity severity = CLAP_LOG_HOST_MISBEHAVING;
    };
    std::array<Deferred, deferredSlots> deferred_{};
    std::atomic<size_t> nextDeferred_{0};
};

}  // namespace clap::checked
