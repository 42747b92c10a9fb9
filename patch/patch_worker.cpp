/*
 * Hosts a patch's two kinds of script, each wiring four callback holders to a WorkerContext made
 * on the message thread. PatchWorker acts as one of the patch's views. Messages sent before its
 * posted start are queued under pendingLock and replayed after the context exists, and later ones
 * are posted straight to the message loop. SourceTransformer serves a build thread: transform()
 * posts a request, then blocks on a condition variable until the message thread stores the
 * script's reply or an error. While it waits it checks the build's cancel callback and the
 * response time-out. Both destructors empty the holders before dropping the context.
 */
#include "patch/patch_worker.h"

#include "kit/json.h"
#include "kit/message_loop.h"
#include "patch/patch_renderer.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace trel
{

namespace
{
// Captures the holder by value, so every call goes through the holder; once its owner empties it,
// the call does nothing.
std::function<void (const kit::value::ValueView&)> forwardMessages (const kit::threading::ThreadSafeFunctor<void (const kit::value::ValueView&)>& holder)
{
    return [holder] (const kit::value::ValueView& message) { holder (message); };
}

std::function<void (const std::string&)> forwardErrors (const kit::threading::ThreadSafeFunctor<void (const std::string&)>& holder)
{
    return [holder] (const std::string& error) { holder (error); };
}
} // namespace

//==============================================================================
Patch::PatchWorker::PatchWorker (Patch& p) : PatchView (p, PatchManifest::View())
{
    startCallback.set ([this]
    {
        // Sends queued so far run after the start; later ones are posted and
        // so arrive after these. Taken first, because the start may end with
        // this worker destroyed (a script error reported at once unloads the
        // patch): the queued sends only touch their holders.
        std::vector<std::function<void()>> queued;

        {
            std::lock_guard<std::mutex> lock (pendingLock);
            queued.swap (pendingSends);
            // Set under the same lock as the swap, so a racing sendMessage either lands in
            // pendingSends before the swap or sees the flag and posts, which runs after this
            // callback.
            initialised = true;
        }

        // Runs before the queued sends, so they find the context made.
        initialiseWorker();

        for (auto& send : queued)
            send();
    });

    sendCallback.set ([this] (const std::string& json)
    {
        // The context is null when there is no factory or it returned none; sends are then
        // dropped.
        if (context != nullptr)
            context->sendMessage (json, forwardErrors (errorCallback));
    });

    errorCallback.set ([this] (const std::string& error)
    {
        auto& owner = patch;
        auto file = owner.getCurrentManifest().workerScript;

        // Unloads the patch, which destroys this worker: nothing of it is
        // touched afterwards.
        owner.setErrorStatus ("Error in patch worker script: " + error, file, {}, false);
    });

    messageCallback.set ([this] (const kit::value::ValueView& message)
    {
        // A request may unload the patch and with it this worker.
        patch.handleClientMessage (*this, message);
    });

    // Posted rather than called, so the context is made on the message thread whichever thread
    // builds the worker.
    kit::messageloop::postCall (startCallback);
}

Patch::PatchWorker::~PatchWorker()
{
    deactivate();
    startCallback.reset();
    sendCallback.reset();
    errorCallback.reset();
    messageCallback.reset();
    // The context goes last, once every holder it was given is empty, so anything it reports while
    // closing does nothing.
    context.reset();
}

void Patch::PatchWorker::initialiseWorker()
{
    context = patch.workerContextFactory ? patch.workerContextFactory ("patchWorker") : nullptr;

    if (context != nullptr)
        context->initialise (forwardMessages (messageCallback), forwardErrors (errorCallback));
}

void Patch::PatchWorker::sendMessage (const kit::value::ValueView& message)
{
    // The text is made on the caller's thread; the lambda copies the holder, so it may run after
    // this worker is gone.
    auto json = kit::json::toString (message, true);
    std::function<void()> send = [holder = sendCallback, json = std::move (json)] { holder (json); };

    // The unlocked atomic read skips the lock once started; the check under the lock catches a
    // start that came between the two reads.
    if (! initialised)
    {
        std::lock_guard<std::mutex> lock (pendingLock);

        if (! initialised)
        {
            pendingSends.push_back (std::move (send));
            return;
        }
    }

    kit::messageloop::postMessage (std::move (send));
}

//==============================================================================
Patch::SourceTransformer::SourceTransformer (Patch& p, double timeoutSeconds, std::function<void()> cancel)
    : patch (p), responseTimeoutSeconds (timeoutSeconds), cancelCheck (std::move (cancel))
{
    startCallback.set ([this] { initialiseWorker(); });

    sendCallback.set ([this] (const std::string& json)
    {
        if (context != nullptr)
            context->sendMessage (json, forwardErrors (errorCallback));
    });

    errorCallback.set ([this] (const std::string& error)
    {
        patch.setErrorStatus ("Error in source transformer script: " + error,
                              patch.getCurrentManifest().sourceTransformerScript, {}, false);

        // hadError stays set, so this wakes a waiting transform() and makes every later call
        // return an empty text at once.
        std::lock_guard<std::mutex> lock (responseLock);
        receivedMessages.clear();
        hadError = true;
        responseArrived.notify_all();
    });

    messageCallback.set ([this] (const kit::value::ValueView& message)
    {
        std::lock_guard<std::mutex> lock (responseLock);
        receivedMessages.emplace_back (message);
        responseArrived.notify_all();
    });

    kit::messageloop::postCall (startCallback);
}

Patch::SourceTransformer::~SourceTransformer()
{
    // After these, no callback runs on the message thread any more, so the
    // context may go on whichever thread destroys the build; a browser-view
    // context hands its view back to the message thread itself.
    startCallback.reset();
    sendCallback.reset();
    errorCallback.reset();
    messageCallback.reset();
    context.reset();
}

void Patch::SourceTransformer::initialiseWorker()
{
    context = patch.workerContextFactory ? patch.workerContextFactory ("sourceTransformer") : nullptr;

    if (context != nullptr)
        context->initialise (forwardMessages (messageCallback), forwardErrors (errorCallback));
}

void Patch::SourceTransformer::sendMessage (const kit::value::ValueView& message)
{
    // The JSON is made on the build thread; the holder runs the send on the message thread.
    kit::messageloop::postCall (sendCallback, kit::json::toString (message, true));
}

bool Patch::SourceTransformer::waitForMessage (std::unique_lock<std::mutex>& lock,
                                               std::chrono::steady_clock::time_point deadline)
{
    using Clock = std::chrono::steady_clock;

    // Loops because a wake-up may be spurious or only the poll interval ending; cancelCheck may
    // throw straight out of the wait.
    while (receivedMessages.empty() && ! hadError)
    {
        if (cancelCheck)
            cancelCheck();

        const auto now = Clock::now();

        if (now >= deadline)
            return false;

        // Sleeps at most cancelPollMilliseconds per round: with 300 ms left, cancelCheck is called
        // about six times before false is returned.
        responseArrived.wait_until (lock, std::min (deadline, now + std::chrono::milliseconds (cancelPollMilliseconds)));
    }

    return true;
}

std::string Patch::SourceTransformer::transform (DiagnosticMessageList& diagnostics, const std::string& filename,
                                                 const std::string& contents)
{
    using Clock = std::chrono::steady_clock;
    // A negative time-out counts as zero, so the first wait returns false at once; 2.5 becomes
    // 2500 ms of clock ticks.
    const auto timeout = std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (std::max (responseTimeoutSeconds, 0.0)));

    auto addTimeoutError = [&]
    {
        diagnostics.add (DiagnosticMessage::createError ("Timeout out waiting for SourceTransformer response",
                                                         { filename, {}, {} }));
    };

    // Held for the whole call, so messages stored by the message thread wait until this thread
    // sleeps.
    std::unique_lock<std::mutex> lock (responseLock);

    if (! initialised)
    {
        // The script's first message (or error) shows that it has started.
        // What it sent before the first request answers nothing.
        const bool started = waitForMessage (lock, Clock::now() + timeout);
        initialised = true;
        receivedMessages.clear();

        if (! started)
        {
            // A script that never starts would hold every file of the build.
            hadError = true;
            addTimeoutError();
            return {};
        }
    }

    if (hadError)
        return {};

    // The counter starts at 1, so the first request carries id 1.
    const auto requestId = requestCounter++;

    std::string sentName (filename);
    // The script always sees forward slashes; diagnostics keep the filename as given.
    std::replace (sentName.begin(), sentName.end(), '\\', '/');

    auto body = kit::value::createObject ({});
    body.addMember ("requestId", kit::value::createInt32 (static_cast<int32_t> (requestId)));
    body.addMember ("filename", kit::value::createString (sentName));
    body.addMember ("contents", kit::value::createString (contents));

    auto request = kit::value::createObject ({});
    request.addMember ("type", kit::value::createString ("transformRequest"));
    request.addMember ("message", body);

    // The lock is held from here on except inside the waits, so an answer
    // stored under it cannot slip past between posting and waiting.
    sendMessage (request);

    const auto start = Clock::now();

    for (;;)
    {
        // The time-out covers the whole wait for this request from the send, mismatched replies
        // included.
        if (Clock::now() - start >= timeout)
        {
            addTimeoutError();
            return {};
        }

        // Waits in slices of at most one second; a slice ending with no message loops back to the
        // time-out check. With a 5 s time-out that is up to five slices.
        if (! waitForMessage (lock, std::min (start + timeout, Clock::now() + std::chrono::seconds (1))))
            continue;

        // An error report has already set the patch's status.
        if (hadError)
            return {};

        auto message = std::move (receivedMessages.front());
        receivedMessages.pop_front();

        // Messages that are not objects are dropped and the wait goes on.
        if (! message.isObject())
            continue;

        auto reply = message["message"];

        // A reply without an object under "message" ends transform() with an exception, not a
        // diagnostic.
        if (! reply.isObject())
            throw std::runtime_error ("This type is not an object");

        auto idMember = reply["requestId"];
        // A missing or non-int64 id reads as 0, which no request uses while the counter counts up
        // from 1.
        const int64_t receivedId = idMember.isInt64() ? idMember.getInt64() : 0;

        // A late answer to an earlier, timed-out request lands here: it is reported as a warning
        // and the wait goes on.
        if (receivedId != static_cast<int64_t> (requestId))
        {
            DiagnosticMessage warning;
            warning.type = DiagnosticMessage::Type::warning;
            warning.category = DiagnosticMessage::Category::compile;
            warning.location.fileName = filename;
            warning.description = "Invalid responseId received - got " + std::to_string (receivedId)
                                    + " when expecting " + std::to_string (requestId);
            diagnostics.add (std::move (warning));
            continue;
        }

        // A missing type reads as empty and matches neither case below, so the message is skipped.
        auto type = message["type"].getWithDefault<std::string> ("");

        if (type == "transformResponse")
            return reply["contents"].getWithDefault<std::string> ("");

        if (type == "transformError")
        {
            auto readInt64 = [] (const kit::value::ValueView& v)
            {
                if (! v.isInt64())
                    throw std::runtime_error ("Value is not an int64");

                return v.getInt64();
            };

            // line, column and description must have these exact types; any other shape throws out
            // of transform().
            const auto line = readInt64 (reply["line"]);
            const auto column = readInt64 (reply["column"]);

            if (! reply.hasObjectMember ("description"))
                throw std::runtime_error ("No string dictionary supplied");

            auto description = reply["description"];

            if (! description.isString())
                throw std::runtime_error ("Value is not a string");

            diagnostics.add (DiagnosticMessage::createError (std::string (description.getString()),
                                                             { filename, {}, { static_cast<uint64_t> (line),
                                                                               static_cast<uint64_t> (column) } }));
            return {};
        }
    }
}

} // namespace trel
