// Script workers and the source transformer, on a script host written for the
// tests: what reaches the script and in which order, what the script's
// messages and errors do to the patch (including destroying the worker from
// inside its own callbacks), and the transformer's requests, answers, waits
// and cancellation.

#include "patch/patch_worker.h"

#include "engine/processor/veltane_engine.h"
#include "kit/json.h"
#include "kit/message_loop.h"
#include "patch/patch_renderer.h"
#include "support/audio_fixtures.h"
#include "common/patch_test_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using kit::value::Value;
using kit::value::ValueView;
using trel::Patch;

/// What the test's script host saw and can do, shared with the test after the
/// patch has taken the host.
struct ScriptLog
{
    // One entry per host the factory built, holding the type it was asked for; the tests read it
    // to see whether a worker started, and whether it is a "patchWorker" or a "sourceTransformer".
    std::vector<std::string> workerTypes;
    // Appended in sendMessage before answer runs, so an answer that replies at once finds its own
    // request already recorded.
    std::vector<std::string> received;          // JSON texts handed to the script
    // Set by initialise; the tests call it to act as the script sending to the patch, and poll it
    // against nullptr to know the host has been initialised.
    std::function<void (const ValueView&)> sendToRuntime;
    // Also taken in initialise; calling it acts as a script error, which in the worker tests
    // destroys the host while the call is still running.
    std::function<void (const std::string&)> reportError;
    // How the script answers each message; none means it stays silent.
    std::function<void (ScriptLog&, const Value& message)> answer;
    // When set, initialise sends {"type": "ready"} before it returns, so the script counts as
    // started before any request is made.
    bool announcesItself = false;
    // Raised by each host's constructor and lowered by its destructor; zero after teardown shows
    // that every host the patch made was destroyed.
    int hostsAlive = 0;
};

// A script host that stores the runtime's callbacks in the shared log and records each message; it
// reaches the log only through a shared pointer, so the test's log stays valid when the patch
// destroys the host inside one of its own callbacks.
class TestScriptHost : public Patch::WorkerContext
{
public:
    // Records the requested type and counts itself alive, so a test can see both when and how
    // often the factory was used.
    TestScriptHost (std::shared_ptr<ScriptLog> l, std::string type) : log (std::move (l))
    {
        log->workerTypes.push_back (std::move (type));
        ++log->hostsAlive;
    }

    // Runs when the patch releases the host, including from inside reportError or sendToRuntime.
    ~TestScriptHost() override   { --log->hostsAlive; }

    // Both callbacks are stored first, because the announcement below is sent through the stored
    // log->sendToRuntime.
    void initialise (std::function<void (const ValueView&)> onMessage,
                     std::function<void (const std::string&)> onError) override
    {
        log->sendToRuntime = std::move (onMessage);
        log->reportError = std::move (onError);

        if (log->announcesItself)
            log->sendToRuntime (kit::json::parse (R"({"type": "ready"})"));
    }

    // The second callback is ignored; answers go back only through sendToRuntime.
    void sendMessage (const std::string& json, std::function<void (const std::string&)>) override
    {
        log->received.push_back (json);

        // The answer gets the log and the parsed message, and it may call sendToRuntime before
        // sendMessage has returned.
        if (log->answer)
            log->answer (*log, kit::json::parse (json));
    }

private:
    std::shared_ptr<ScriptLog> log;
};

// Every host made after this call shares the one log, and the lambda holds its own reference, so
// the log outlives hosts that the patch destroys late.
void installHost (Patch& patch, const std::shared_ptr<ScriptLog>& log)
{
    patch.workerContextFactory = [log] (const std::string& type) -> std::unique_ptr<Patch::WorkerContext>
    {
        return std::make_unique<TestScriptHost> (log, type);
    };
}

// Parses JSON text into a Value, for building messages inline.
Value message (const std::string& json)
{
    return kit::json::parse (json);
}

// Parses a received JSON text and returns its "type" string.
std::string typeOf (const std::string& json)
{
    return std::string (kit::json::parse (json)["type"].getString());
}
} // namespace

//==============================================================================
TEST (PatchWorker, MessagesSentBeforeTheStartArriveFirstAndInOrder)
{
    // One patch with the test host, and a worker made on this thread.
    Patch patch;
    auto log = std::make_shared<ScriptLog>();
    installHost (patch, log);

    // The worker registers itself as a view as soon as it is constructed, but its host is created
    // only when the message loop runs.
    auto worker = std::make_unique<Patch::PatchWorker> (patch);

    // A view of the patch from the start, of the default size.
    ASSERT_EQ (trel::PatchTestAccess::viewList (patch).size(), 1u);
    EXPECT_EQ (trel::PatchTestAccess::viewList (patch).front(), worker.get());
    // Default view size of 600 by 400, resizable.
    EXPECT_EQ (worker->width, 600u);
    EXPECT_EQ (worker->height, 400u);
    EXPECT_TRUE (worker->resizable);

    // Three messages with n = 1, 2, 3, all queued before any host exists.
    for (int i = 1; i <= 3; ++i)
        worker->sendMessage (message (R"({"type": "early", "n": )" + std::to_string (i) + "}"));

    EXPECT_TRUE (log->workerTypes.empty());   // started one dispatch later

    // Sent from another thread while the start may be running.
    std::thread other ([&] { worker->sendMessage (message (R"({"type": "late", "n": 4})")); });
    // Dispatches the loop until all four messages reached the script, which needs the start to
    // have run and the queued messages to have been flushed.
    ASSERT_TRUE (kit::messageloop::pumpUntil ([&] { return log->received.size() == 4; }));
    // Joined only after pumping, since the other thread's send may depend on the start this thread
    // dispatches.
    other.join();

    // Exactly one host was made, so neither the early nor the late messages started a second one.
    EXPECT_EQ (log->workerTypes, std::vector<std::string> { "patchWorker" });

    // received[0..3] hold n = 1..4: the queued messages go first, in order, and the late one after
    // them.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (kit::json::parse (log->received[(size_t) i])["n"].get<int>(), i + 1);

    // Multi-line JSON, as every view receives it.
    EXPECT_NE (log->received.front().find ('\n'), std::string::npos);

    // The script's requests are handled like any view's: a state request is
    // answered to the worker.
    log->sendToRuntime (message (R"({"type": "req_full_state", "replyType": "fullState"})"));
    // The reply arrives through the message loop, so the test pumps until a fifth message is
    // there.
    ASSERT_TRUE (kit::messageloop::pumpUntil ([&] { return log->received.size() == 5; }));
    // The reply is sent with the type named in the request's replyType field.
    EXPECT_EQ (typeOf (log->received.back()), "fullState");

    // Destroying the worker takes it out of the patch's view list and destroys its host.
    worker.reset();
    EXPECT_TRUE (trel::PatchTestAccess::viewList (patch).empty());
    EXPECT_EQ (log->hostsAlive, 0);
}

// No expectations: the test passes if the worker copes with a factory that returns no host, both
// before and after its start was dispatched.
TEST (PatchWorker, WithoutAHostMessagesAreDropped)
{
    Patch patch;
    // The factory hands back an empty pointer, as if no script host were available.
    patch.workerContextFactory = [] (const std::string&) { return std::unique_ptr<Patch::WorkerContext>(); };

    Patch::PatchWorker worker (patch);
    worker.sendMessage (message (R"({"type": "x"})"));
    // A predicate that is never true makes pumpUntil dispatch for the full 50 ms, so the queued
    // start runs between the two sends.
    kit::messageloop::pumpUntil ([] { return false; }, 50ms);
    worker.sendMessage (message (R"({"type": "y"})"));
    kit::messageloop::pumpUntil ([] { return false; }, 50ms);
}

// The worker is destroyed before its queued start is dispatched.
TEST (PatchWorker, ALateStartOrSendAfterTheWorkerWentDoesNothing)
{
    Patch patch;
    auto log = std::make_shared<ScriptLog>();
    installHost (patch, log);

    {
        // Constructed and destroyed within this block, before the loop is pumped.
        Patch::PatchWorker worker (patch);   // its start is still queued
    }

    // Dispatching now runs the start that was queued, which must find the worker gone and make no
    // host.
    kit::messageloop::pumpUntil ([] { return false; }, 50ms);
    EXPECT_TRUE (log->workerTypes.empty());
}

//==============================================================================
namespace
{
/// A patch loaded from a folder whose manifest names a worker script, with the
/// test's script host.
struct PatchWithWorker
{
    // The folder that holds the patch manifest and the script written by the constructor.
    testaudio::TemporaryFolder folder { "veltane-worker" };
    // Every status the patch reported, in order; the tests read the last one.
    std::vector<Patch::Status> statuses;
    std::shared_ptr<ScriptLog> log = std::make_shared<ScriptLog>();
    std::shared_ptr<Patch> patch = std::make_shared<Patch>();

    PatchWithWorker()
    {
        // The manifest's "worker" entry is a path relative to the manifest, and the error location
        // later reports it in that form.
        testaudio::writeFile (folder.path / "p.trelvopatch",
                              R"({"TrelvoVersion": 1, "ID": "com.test.worker", "name": "Worked", "version": "1",
                                  "worker": "scripts/worker.js"})");
        // The script's text is never run, because the test host stands in for the script runtime.
        testaudio::writeFile (folder.path / "scripts/worker.js", "export default function() {}");

        // An engine factory and playback settings, so that loading can build a renderer.
        patch->engineFactory = trel::createVeltaneEngine;
        patch->playbackParams = { 44100, 128, 2, 2 };
        // Captures this, so statuses must still exist for as long as the patch can report.
        patch->onStatus = [this] (const Patch::Status& s) { statuses.push_back (s); };
        installHost (*patch, log);
    }

    ~PatchWithWorker()
    {
        // Resetting in the body ends the patch while statuses, which its onStatus callback writes
        // to, and the folder with its files are still alive.
        patch.reset();
    }

    // Loads the manifest, then pumps until the worker's host has been initialised; the renderer
    // and its patchWorker must then both exist.
    void loadAndStart()
    {
        ASSERT_TRUE (patch->loadPatchFromFile ((folder.path / "p.trelvopatch").string(), false));
        ASSERT_TRUE (kit::messageloop::pumpUntil ([this] { return log->sendToRuntime != nullptr; }));
        ASSERT_NE (trel::PatchTestAccess::renderer (*patch), nullptr);
        ASSERT_NE (trel::PatchTestAccess::renderer (*patch)->patchWorker, nullptr);
        // The status text is "Loaded: " followed by the manifest's name.
        EXPECT_EQ (statuses.back().statusText, "Loaded: Worked");
    }
};
} // namespace

TEST (PatchWorker, AScriptErrorUnloadsThePatchWithTheWorkersFileName)
{
    PatchWithWorker p;
    p.loadAndStart();

    // The worker is destroyed inside its own error report.
    p.log->reportError ("boom");

    // No pumping is needed: by the time reportError returns, the renderer and the host are gone.
    EXPECT_EQ (trel::PatchTestAccess::renderer (*p.patch), nullptr);
    EXPECT_EQ (p.log->hostsAlive, 0);
    // At least the load status and the error status.
    ASSERT_GE (p.statuses.size(), 2u);

    auto& status = p.statuses.back();
    // The final status carries exactly one diagnostic.
    ASSERT_EQ (status.messages.messages.size(), 1u);
    auto& error = status.messages.messages.front();
    EXPECT_TRUE (error.isError());
    // The script's text follows a fixed prefix naming the patch worker script.
    EXPECT_EQ (error.description, "Error in patch worker script: boom");
    // The file name is given as the manifest wrote it, not as a full path.
    EXPECT_EQ (error.location.fileName, "scripts/worker.js");
    // The error gives no line and column, so none is set.
    EXPECT_FALSE (error.location.lineAndColumn.isValid());
    // The status text is the diagnostics list in text form.
    EXPECT_EQ (status.statusText, status.messages.toString());
    EXPECT_TRUE (trel::PatchTestAccess::viewList (*p.patch).empty());
}

// The script's "unload" message unloads the patch while the worker's own message callback is still
// running.
TEST (PatchWorker, AWorkerThatUnloadsItsOwnPatchTouchesNothingAfterwards)
{
    PatchWithWorker p;
    p.loadAndStart();

    // As with an error, the renderer, the host and the view are gone before sendToRuntime returns.
    p.log->sendToRuntime (message (R"({"type": "unload"})"));

    EXPECT_EQ (trel::PatchTestAccess::renderer (*p.patch), nullptr);
    EXPECT_EQ (p.log->hostsAlive, 0);
    EXPECT_TRUE (trel::PatchTestAccess::viewList (*p.patch).empty());

    // Calls the host still makes after that find the worker's holders empty.
    p.log->sendToRuntime (message (R"({"type": "req_status"})"));
    // The callbacks kept in the log outlive the host; calling them must reach nothing the unload
    // destroyed.
    p.log->reportError ("late");
    kit::messageloop::pumpUntil ([] { return false; }, 50ms);
    // The last status is expected to have empty text, so neither of the late calls reported an
    // error.
    EXPECT_EQ (p.statuses.back().statusText, "");
}

//==============================================================================
namespace
{
// The outcome of one transform call: what it returned, what it reported, what it threw, and how
// long it took.
struct Transform
{
    // Empty when the transform failed, timed out or threw.
    std::string result;
    trel::DiagnosticMessageList diagnostics;
    // The exception's what() text, or "cancelled" for any exception not derived from
    // std::exception; left empty if nothing was thrown.
    std::string exception;
    // Measured on the build thread, so it covers every wait inside transform.
    std::chrono::steady_clock::duration took {};
};

/// Runs transform() on a thread of its own, as a build does, while this
/// thread dispatches the message loop.
Transform runTransform (Patch::SourceTransformer& transformer, const std::string& file, const std::string& text)
{
    // Shared by reference with the thread below, which fills it before setting done.
    Transform t;
    // Atomic, because the build thread sets it while this thread reads it in the pump predicate.
    std::atomic<bool> done { false };

    // transform waits for the script's answer, so it runs on its own thread while this one keeps
    // the message loop dispatched.
    std::thread build ([&]
    {
        auto start = std::chrono::steady_clock::now();

        try
        {
            t.result = transformer.transform (t.diagnostics, file, text);
        }
        catch (const std::exception& e)
        {
            t.exception = e.what();
        }
        catch (...)
        {
            // Maps throws such as the test's Interrupted, which has no what(), to "cancelled".
            t.exception = "cancelled";
        }

        t.took = std::chrono::steady_clock::now() - start;
        // Set last, after every field of t has been written.
        done = true;
    });

    // Only a transform that never ends is stopped here (by the test's own
    // time-out); every wait in these tests is bounded by the transformer.
    kit::messageloop::pumpUntil ([&] { return done.load(); }, 300s);
    // Joined before returning, so the thread is finished with t and done before they go out of
    // scope.
    build.join();
    return t;
}

// Splices body into the JSON as it is, so reply ("transformResponse", "42") gives {"type":
// "transformResponse", "message": 42}.
Value reply (const char* type, const std::string& body)
{
    return message (std::string (R"({"type": ")") + type + R"(", "message": )" + body + "}");
}

// Reads the request's requestId as an integer and turns it back into decimal text for splicing
// into a reply; the first request of a transformer gives "1".
std::string idOf (const Value& request)
{
    return std::to_string (request["message"]["requestId"].getInt64());
}
} // namespace

// Each case is one kind of script reply, and each checks the returned text, the diagnostics or the
// exception thrown, and also the request the script saw.
TEST (SourceTransformer, AnswersWarningsErrorsAndMalformedReplies)
{
    // When exception is set, result and diagnostics are not checked.
    struct Case
    {
        const char* what;
        std::function<void (ScriptLog&, const Value&)> answer;
        std::string result;
        // Each entry reads "severity: description", with " at line:column" added when a position
        // is set.
        std::vector<std::string> diagnostics;   // severity word and description
        std::string exception;
    };

    // The first case echoes the file name back, which shows the backslashes as forward slashes,
    // and the id 7 and no-id cases show that a mismatched id yields a warning while the wait goes
    // on.
    const std::vector<Case> cases =
    {
        { "an answer",
          [] (ScriptLog& s, const Value& r)
          { s.sendToRuntime (reply ("transformResponse", R"({"requestId": )" + idOf (r) + R"(, "contents": "done: )"
                                                            + std::string (r["message"]["filename"].getString()) + "\"}")); },
          "done: C:/patches/main.src", {} },
        { "a stale answer and the right one in one go",
          [] (ScriptLog& s, const Value& r)
          { s.sendToRuntime (reply ("transformResponse", R"({"requestId": 7, "contents": "old"})"));
            // The stale id 7 arrives first and gives a warning, but the wait ends only when id 1
            // arrives.
            s.sendToRuntime (reply ("transformResponse", R"({"requestId": )" + idOf (r) + R"(, "contents": "new"})")); },
          "new", { "warning: Invalid responseId received - got 7 when expecting 1" } },
        { "another kind of message without a number, then the answer",
          [] (ScriptLog& s, const Value& r)
          { s.sendToRuntime (reply ("progress", R"({"percent": 50})"));
            // A message without a requestId is read as id 0 and warned about, like any other wrong
            // id.
            s.sendToRuntime (reply ("transformResponse", R"({"requestId": )" + idOf (r) + R"(, "contents": "x"})")); },
          "x", { "warning: Invalid responseId received - got 0 when expecting 1" } },
        { "a script error about the file",
          [] (ScriptLog& s, const Value& r)
          { s.sendToRuntime (reply ("transformError", R"({"requestId": )" + idOf (r)
                                                        + R"(, "description": "bad token", "line": 3, "column": 9})")); },
          "", { "error: bad token at 3:9" } },
        { "an answer without contents",
          [] (ScriptLog& s, const Value& r)
          { s.sendToRuntime (reply ("transformResponse", R"({"requestId": )" + idOf (r) + "}")); },
          "", {} },
        { "a reply whose message is no object",
          [] (ScriptLog& s, const Value&) { s.sendToRuntime (reply ("transformResponse", "42")); },
          "", {}, "This type is not an object" },
        { "an error reply without a description",
          [] (ScriptLog& s, const Value& r)
          { s.sendToRuntime (reply ("transformError", R"({"requestId": )" + idOf (r) + R"(, "line": 1, "column": 1})")); },
          "", {}, "No string dictionary supplied" },
        { "an error reply with a fractional line",
          [] (ScriptLog& s, const Value& r)
          { s.sendToRuntime (reply ("transformError", R"({"requestId": )" + idOf (r)
                                                        + R"(, "description": "d", "line": 1.5, "column": 1})")); },
          "", {}, "Value is not an int64" },
    };

    // Each case gets a fresh patch, log and transformer, so its one request is always number 1.
    for (auto& c : cases)
    {
        Patch patch;
        auto log = std::make_shared<ScriptLog>();
        // The script announces itself at once, so the request is sent without waiting for a start.
        log->announcesItself = true;
        log->answer = c.answer;
        installHost (patch, log);

        // A 5 second time-out and a cancel check that never throws.
        Patch::SourceTransformer transformer (patch, 5.0, [] {});
        // Given with backslashes, so the test sees both the request's form and the diagnostics'
        // form of the name.
        auto t = runTransform (transformer, "C:\\patches\\main.src", "source text");

        EXPECT_EQ (log->workerTypes, std::vector<std::string> { "sourceTransformer" }) << c.what;
        EXPECT_EQ (t.exception, c.exception) << c.what;

        // Once transform has thrown, nothing else can be checked.
        if (! c.exception.empty())
            continue;

        EXPECT_EQ (t.result, c.result) << c.what;

        std::vector<std::string> diagnostics;

        for (auto& d : t.diagnostics.messages)
        {
            EXPECT_EQ (d.location.fileName, "C:\\patches\\main.src") << c.what;   // as given
            EXPECT_EQ (d.category, trel::DiagnosticMessage::Category::compile) << c.what;
            // Built as severity word, description and position, in the form the cases give.
            diagnostics.push_back (std::string (d.getSeverityWord()) + ": " + d.description
                                     + (d.location.lineAndColumn.isValid() ? " at " + d.location.lineAndColumn.toString() : ""));
        }

        EXPECT_EQ (diagnostics, c.diagnostics) << c.what;

        // The request as the script saw it.
        ASSERT_EQ (log->received.size(), 1u) << c.what;
        // The one message the script received: the request itself.
        auto request = kit::json::parse (log->received.front());
        EXPECT_EQ (request["type"].getString(), "transformRequest");
        // The parser may give the id as a 32-bit or 64-bit integer; either is accepted.
        EXPECT_TRUE (request["message"]["requestId"].isInt64() || request["message"]["requestId"].isInt32());
        // The request's filename has forward slashes, although the diagnostics keep the name as
        // given.
        EXPECT_EQ (request["message"]["filename"].getString(), "C:/patches/main.src");
        EXPECT_EQ (request["message"]["contents"].getString(), "source text");
    }
}

// Ids rise by one per request, and after a script error every later transform gives up at once.
TEST (SourceTransformer, RequestsAreNumberedAndAScriptErrorEndsEveryLaterOne)
{
    Patch patch;
    std::vector<std::string> statuses;
    // Only the status texts are kept, in order.
    patch.onStatus = [&] (const Patch::Status& s) { statuses.push_back (s.statusText); };
    // Sets the manifest's transformer script name, which then begins the error status.
    trel::PatchTestAccess::lastLoad (patch).manifest.sourceTransformerScript = "transform.js";

    auto log = std::make_shared<ScriptLog>();
    // Reports an error for the text "fail"; otherwise it answers with its own request number as
    // the contents, so each result shows which id the request carried.
    log->answer = [] (ScriptLog& s, const Value& r)
    {
        if (r["message"]["contents"].getString() == "fail")
            s.reportError ("it broke");
        else
            s.sendToRuntime (reply ("transformResponse", R"({"requestId": )" + idOf (r) + R"(, "contents": ")" + idOf (r) + "\"}"));
    };
    installHost (patch, log);

    // A time-out no answer here comes near: the error, not the time-out, must
    // end the failed request's wait.
    Patch::SourceTransformer transformer (patch, 120.0, [] {});

    // The script does not announce itself here; the test sends "ready" once the host is
    // initialised.
    kit::messageloop::pumpUntil ([&] { return log->sendToRuntime != nullptr; });
    log->sendToRuntime (message (R"({"type": "ready"})"));

    // The first request is number 1, the second number 2.
    EXPECT_EQ (runTransform (transformer, "a", "x").result, "1");
    EXPECT_EQ (runTransform (transformer, "b", "y").result, "2");

    auto failed = runTransform (transformer, "c", "fail");
    EXPECT_EQ (failed.result, "");
    EXPECT_TRUE (failed.diagnostics.messages.empty());   // a time-out would have left one
    EXPECT_LT (failed.took, 60s);                          // a guard only: far below the time-out
    ASSERT_FALSE (statuses.empty());
    // rfind from position 0 is a starts-with check: the script name, the severity, then the error
    // text with its prefix.
    EXPECT_EQ (statuses.back().rfind ("transform.js: error: Error in source transformer script: it broke", 0), 0u)
        << statuses.back();

    // The number of messages sent so far, to show the next transform sends nothing.
    const auto sent = log->received.size();
    auto after = runTransform (transformer, "d", "z");
    EXPECT_EQ (after.result, "");
    EXPECT_TRUE (after.diagnostics.messages.empty());
    // After the script error, no request reaches the script.
    EXPECT_EQ (log->received.size(), sent);   // nothing more is sent
}

// Covers a script that never answers, one that never starts, and a build cancelled while waiting.
TEST (SourceTransformer, WaitsAreBoundedAndEndWhenTheBuildIsCancelled)
{
    {
        // A script that never answers: the time-out error after the time-out.
        Patch patch;
        auto log = std::make_shared<ScriptLog>();
        log->announcesItself = true;
        installHost (patch, log);

        // A time-out of 0.3 seconds, which the elapsed time is checked against.
        Patch::SourceTransformer transformer (patch, 0.3, [] {});
        auto t = runTransform (transformer, "main.src", "text");
        EXPECT_EQ (t.result, "");
        ASSERT_EQ (t.diagnostics.messages.size(), 1u);
        // The diagnostic text is expected exactly as written here.
        EXPECT_EQ (t.diagnostics.messages[0].description, "Timeout out waiting for SourceTransformer response");
        // The diagnostic names the file as it was passed to transform.
        EXPECT_EQ (t.diagnostics.messages[0].location.fileName, "main.src");
        // The call returns only after the full time-out has passed.
        EXPECT_GE (t.took, 300ms);
    }

    {
        // A script that never starts: the first wait is bounded too, and the
        // later files do not wait again.
        Patch patch;
        auto log = std::make_shared<ScriptLog>();
        installHost (patch, log);

        // The second file must not wait out the time-out again; the bound is
        // half of it, so that a busy machine's delays cannot reach it.
        Patch::SourceTransformer transformer (patch, 2.0, [] {});
        // The first call waits out the whole 2 second start time-out and reports one diagnostic.
        auto first = runTransform (transformer, "main.src", "text");
        EXPECT_EQ (first.diagnostics.messages.size(), 1u);
        EXPECT_GE (first.took, 2s);
        // Once the start has timed out, the next file gives up at once and reports nothing.
        auto second = runTransform (transformer, "other.src", "text");
        EXPECT_TRUE (second.diagnostics.messages.empty());
        EXPECT_LT (second.took, 1s);
    }

    // Cancelling is checked both in the start wait (script silent) and in the answer wait (script
    // announced).
    for (bool started : { false, true })
    {
        // A cancelled build stops waiting long before the time-out.
        Patch patch;
        auto log = std::make_shared<ScriptLog>();
        log->announcesItself = started;
        installHost (patch, log);

        // Not derived from std::exception, so runTransform records it as "cancelled".
        struct Interrupted {};
        std::atomic<bool> cancelled { false };
        // The transformer calls this check while it waits; once cancelled is set, it throws and
        // ends the wait.
        Patch::SourceTransformer transformer (patch, 120.0, [&] { if (cancelled) throw Interrupted(); });

        // Sets cancelled 200 ms in, well inside the 120 second time-out.
        std::thread canceller ([&] { std::this_thread::sleep_for (200ms); cancelled = true; });
        auto t = runTransform (transformer, "main.src", "text");
        canceller.join();

        // The throw from the cancel check passes out of transform unchanged.
        EXPECT_EQ (t.exception, "cancelled");
        EXPECT_LT (t.took, 60s);   // a guard only: half the time-out
    }
}

// The "ready" announcement arrives before any request, and it must count as the start rather than
// as an answer.
TEST (SourceTransformer, AMessageSentBeforeTheFirstRequestSkipsTheStartWait)
{
    Patch patch;
    auto log = std::make_shared<ScriptLog>();
    log->announcesItself = true;
    installHost (patch, log);

    Patch::SourceTransformer transformer (patch, 5.0, [] {});
    // With announcesItself set, "ready" was sent during initialise, before any request and before
    // answer is installed.
    ASSERT_TRUE (kit::messageloop::pumpUntil ([&] { return log->sendToRuntime != nullptr; }));

    // Installed only now, so the announcement could not have been taken for an answer.
    log->answer = [] (ScriptLog& s, const Value& r)
    {
        s.sendToRuntime (reply ("transformResponse", R"({"requestId": )" + idOf (r) + R"(, "contents": "ok"})"));
    };

    auto t = runTransform (transformer, "main.src", "text");
    EXPECT_EQ (t.result, "ok");
    EXPECT_TRUE (t.diagnostics.messages.empty());   // the announcement answered nothing
}
