#pragma once

// Script hosts of a patch: the abstract context that runs a script (supplied
// by the adapter through the patch's workerContextFactory), the patch worker
// (a view of the patch that runs the manifest's worker script) and the source
// transformer (which sends each source file's text to the manifest's
// transformer script during a build).
//
// Threads. Contexts are made, started and spoken to on the message thread
// only: every start, send and report goes through a callback holder posted to
// the message loop, and each owner empties its holders first thing in its
// destructor, so a call that arrives after the owner has gone does nothing.
// The holders' locks are recursive and keep the running function alive, so a
// callback may destroy its own owner (a worker's error report unloads the
// patch, which releases the renderer that owns the worker); after such a call
// the callback touches nothing of its owner.

#include "engine/diagnostics.h"
#include "kit/threading.h"
#include "kit/value.h"
#include "patch/patch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace trel
{

/// The host of one script. Made by the patch's workerContextFactory for the
/// worker type "patchWorker" or "sourceTransformer"; used on the message thread.
class Patch::WorkerContext
{
public:
    virtual ~WorkerContext() = default;

    /// Starts the script. onMessage receives every message the script sends,
    /// onError every error text it reports.
    virtual void initialise (std::function<void (const kit::value::ValueView&)> onMessage,
                             std::function<void (const std::string&)> onError) = 0;

    /// Hands one message (JSON text) to the script; onError receives the text
    /// of a failure to deliver it.
    virtual void sendMessage (const std::string& json, std::function<void (const std::string&)> onError) = 0;
};

//==============================================================================
/// Runs the manifest's worker script as one more (never shown) view of the
/// patch: it receives every message the patch sends to its views and may send
/// any client request. Made at a playable install and owned by the renderer.
class Patch::PatchWorker : public PatchView
{
public:
    /// Joins the patch's views at once and posts the script's start.
    explicit PatchWorker (Patch&);
    ~PatchWorker() override;

    /// Any thread. Messages sent before the start are queued and delivered first.
    void sendMessage (const kit::value::ValueView&) override;

private:
    std::atomic<bool> initialised { false };
    std::mutex pendingLock;
    std::vector<std::function<void()>> pendingSends;
    std::unique_ptr<WorkerContext> context;
    kit::threading::ThreadSafeFunctor<void()> startCallback;
    kit::threading::ThreadSafeFunctor<void (const std::string&)> sendCallback;
    kit::threading::ThreadSafeFunctor<void (const std::string&)> errorCallback;
    // What the context calls for each message of the script: the context may
    // outlive this worker by a dispatch (its view is deleted later).
    kit::threading::ThreadSafeFunctor<void (const kit::value::ValueView&)> messageCallback;

    void initialiseWorker();
};

//==============================================================================
/// Turns a source file's text into the text to compile, through the manifest's
/// transformer script. Made and owned by a build; transform() runs on the
/// build's thread and waits for the script's answers, which arrive on the
/// message thread.
class Patch::SourceTransformer
{
public:
    /// Posts the script's start. cancelCheck is the build's: it is called
    /// while waiting and throws when the build is cancelled, so that no wait
    /// for a script outlasts the build it serves.
    SourceTransformer (Patch&, double responseTimeoutSeconds, std::function<void()> cancelCheck);
    ~SourceTransformer();

    SourceTransformer (const SourceTransformer&) = delete;
    SourceTransformer& operator= (const SourceTransformer&) = delete;

    /// The transformed text of one file, or an empty text after an error,
    /// which is added to `diagnostics` (a time-out, or the script's own error).
    std::string transform (DiagnosticMessageList& diagnostics, const std::string& filename,
                           const std::string& contents);

    /// How often a wait wakes to look at the build's cancel flag.
    static constexpr int cancelPollMilliseconds = 50;

private:
    Patch& patch;
    std::unique_ptr<WorkerContext> context;
    std::condition_variable responseArrived;
    std::mutex responseLock;
    // Every message of the script, oldest first, until transform() looks at it:
    // one answer arriving while another is being looked at is not lost.
    std::deque<kit::value::Value> receivedMessages;
    bool initialised = false;
    bool hadError = false;
    uint32_t requestCounter = 1;
    double responseTimeoutSeconds;
    std::function<void()> cancelCheck;
    kit::threading::ThreadSafeFunctor<void()> startCallback;
    kit::threading::ThreadSafeFunctor<void (const std::string&)> sendCallback;
    kit::threading::ThreadSafeFunctor<void (const std::string&)> errorCallback;
    kit::threading::ThreadSafeFunctor<void (const kit::value::ValueView&)> messageCallback;

    void initialiseWorker();
    void sendMessage (const kit::value::ValueView&);
    /// Waits (holding `lock` except while asleep) until a message or an error
    /// arrives or `deadline` passes, looking at the cancel flag meanwhile.
    /// False when the deadline passed first.
    bool waitForMessage (std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);
};

} // namespace trel
