// The browser-view script host in a real WebKitGTK view: a patch loaded from a
// folder runs its worker script, which prints at every console level, talks to
// the patch both ways and reads an audio file; a worker whose script fails
// unloads its patch from inside the view's own callback; a source transformer
// script answers the build's requests.

#include "engine/processor/veltane_engine.h"
#include "kit/message_loop.h"
#include "patch/patch_renderer.h"
#include "plugin/web_view_patch_worker.h"
#include "../../patch/support/audio_fixtures.h"
#include "common/patch_test_access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using trel::Patch;

// Holds a temporary folder with a patch manifest plus whatever files a test writes, and a Patch
// set up to run its worker in a web view; every status the patch reports is appended to statuses.
struct PatchFolder
{
    testaudio::TemporaryFolder folder { "veltane-webworker" };
    std::vector<Patch::Status> statuses;
    std::shared_ptr<Patch> patch = std::make_shared<Patch>();

    explicit PatchFolder (const std::string& manifestMembers)
    {
        // The given members are spliced after the fixed ID, name and version, so they must be JSON
        // members with no trailing comma.
        testaudio::writeFile (folder.path / "p.trelvopatch",
                              R"({"TrelvoVersion": 1, "ID": "com.test.webworker", "name": "Scripted", "version": "1", )"
                                + manifestMembers + "}");
        patch->engineFactory = trel::createVeltaneEngine;
        patch->playbackParams = { 44100, 128, 2, 2 };
        // The callback captures this, so statuses must outlive anything the patch can still
        // report.
        patch->onStatus = [this] (const Patch::Status& s) { statuses.push_back (s); };
        trel::enableWebViewPatchWorker (*patch);
    }

    ~PatchFolder()
    {
        // Pumping with a condition that is never true simply runs the loop for the full 100 ms.
        patch.reset();
        // The views of destroyed hosts go at the next dispatch.
        kit::messageloop::pumpUntil ([] { return false; }, 100ms);
    }

    void write (const std::string& name, const std::string& content)
    {
        testaudio::writeFile (folder.path / name, content);
    }

    bool load()
    {
        return patch->loadPatchFromFile ((folder.path / "p.trelvopatch").string(), false);
    }

    std::string storedText (const std::string& key) const
    {
        // Yields an empty string when the key is missing or not a string, so tests can poll with
        // empty().
        auto found = trel::PatchTestAccess::storedValues (*patch).find (key);
        return found != trel::PatchTestAccess::storedValues (*patch).end() && found->second.isString() ? std::string (found->second.getString()) : "";
    }
};
} // namespace

TEST (WebViewPatchWorker, AWorkerScriptPrintsTalksToThePatchAndReadsAudio)
{
    PatchFolder p (R"("worker": "scripts/worker.js")");
    p.write ("tone.wav", testaudio::makeWav (testaudio::makeRampChannels (2, 300), 22050, testaudio::WavSamples::int16));
    // The script wraps the connection's deliverMessageFromServer to answer a "ping" state value
    // with "pong", then reads a WAV, a missing file and its own source before storing a summary
    // under "worker".
    p.write ("scripts/worker.js", R"js(
export default async function (connection)
{
    console.log ("worker log");
    console.info ({ a: 1 });
    console.warn ("first", "second");
    console.error ("worker error");
    console.debug ("worker debug");

    const deliver = connection.deliverMessageFromServer.bind (connection);
    connection.deliverMessageFromServer = (message) =>
    {
        if (message.type === "state_key_value" && message.message.key === "ping")
            connection.sendMessageToServer ({ type: "send_state_value", key: "pong", value: "pong " + message.message.value });

        deliver (message);
    };

    const audio = await connection.readResourceAsAudioData ("tone.wav");
    const missing = await connection.readResourceAsAudioData ("missing.wav");
    const resource = await (await connection.readResource ("scripts/worker.js")).text();

    connection.sendMessageToServer ({ type: "send_state_value", key: "worker",
                                      value: [connection.manifest.name, connection.getResourceAddress ("a.js"),
                                              audio.frames.length, audio.frames[0].length, audio.sampleRate,
                                              missing === null || missing === undefined,
                                              resource.includes ("worker log")].join (" ") });
}
)js");

    // Capturing both streams before loading lets the test check which stream each console level
    // reaches.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();

    ASSERT_TRUE (p.load());
    // The "worker" value is stored only after all the script's awaits have finished.
    const bool ran = kit::messageloop::pumpUntil ([&] { return ! p.storedText ("worker").empty(); }, 120s);

    // A message from the patch reaches the script, whose answer comes back.
    p.patch->setStoredStateValue ("ping", kit::value::createString ("1"));
    // The wrapped receiver answers key "ping" with "pong " plus its value, so "1" comes back as
    // "pong 1".
    const bool answered = kit::messageloop::pumpUntil ([&] { return ! p.storedText ("pong").empty(); }, 60s);

    auto out = testing::internal::GetCapturedStdout();
    auto err = testing::internal::GetCapturedStderr();

    // The assertions follow reading both captures, so a failed wait still ends the capture.
    ASSERT_TRUE (ran);
    // The joined fields are the manifest name, the resource address of "a.js", 300 frames of 2
    // channels at 22050 Hz from the written ramp, true because the missing file gave null or
    // undefined, and true because the source text contains "worker log".
    EXPECT_EQ (p.storedText ("worker"), "Scripted /a.js 300 2 22050 true true");
    EXPECT_TRUE (answered);
    EXPECT_EQ (p.storedText ("pong"), "pong 1");

    // Log, info, warn and error all reach stdout, an object printed as JSON and each argument on
    // its own line; debug reaches only stderr.
    for (auto line : { "worker log\n", "{\"a\": 1}\n", "first\nsecond\n", "worker error\n" })
        EXPECT_NE (out.find (line), std::string::npos) << line << " in:\n" << out;

    EXPECT_NE (err.find ("worker debug\n"), std::string::npos) << err;
    EXPECT_EQ (out.find ("worker debug\n"), std::string::npos);
    EXPECT_EQ (p.statuses.back().statusText, "Loaded: Scripted");
}

TEST (WebViewPatchWorker, AFailingWorkerScriptUnloadsItsPatch)
{
    // The worker path starts with "/", and the error's location repeats it as written.
    PatchFolder p (R"("worker": "/broken.js")");
    p.write ("broken.js", "export default function() { throw new Error (\"broken worker\"); }");

    ASSERT_TRUE (p.load());
    // Waits for a status that carries at least one message, the failure report.
    ASSERT_TRUE (kit::messageloop::pumpUntil ([&] { return ! p.statuses.empty() && ! p.statuses.back().messages.messages.empty(); }, 120s));

    auto& status = p.statuses.back();
    ASSERT_EQ (status.messages.messages.size(), 1u);
    EXPECT_EQ (status.messages.messages[0].description, "Error in patch worker script: Error: broken worker");
    EXPECT_EQ (status.messages.messages[0].location.fileName, "/broken.js");
    // After the failure the patch has no renderer and no views.
    EXPECT_EQ (trel::PatchTestAccess::renderer (*p.patch), nullptr);
    EXPECT_TRUE (trel::PatchTestAccess::viewList (*p.patch).empty());

    // The worker's view, deleted after the callback that destroyed it, goes
    // without taking anything with it.
    kit::messageloop::pumpUntil ([] { return false; }, 200ms);
}

TEST (WebViewPatchWorker, ASourceTransformerScriptAnswersTheBuild)
{
    // The worker file does nothing; only the transformer's replies matter here.
    PatchFolder p (R"("source": "main.src", "sourceTransformer": "t.js", "worker": "unused.js")");
    p.write ("main.src", "processor Main {}");
    p.write ("unused.js", "export default function() {}");
    // The transformer announces "ready", then answers each request with the file's contents
    // upper-cased under the same requestId.
    p.write ("t.js", R"js(
export default function()
{
    window.currentView =
    {
        deliverMessageFromServer (message)
        {
            console.log ("transforming " + message.message.filename.split ("/").pop());
            trel_sendMessageToServer ({ type: "transformResponse",
                                        message: { requestId: message.message.requestId,
                                                   contents: message.message.contents.toUpperCase() } });
        }
    };

    trel_sendMessageToServer ({ type: "ready" });
}
)js");

    testing::internal::CaptureStdout();

    ASSERT_TRUE (p.load());
    // Waits for a status text starting with "Loaded", which only a finished build reports.
    const bool loaded = kit::messageloop::pumpUntil ([&] { return ! p.statuses.empty() && p.statuses.back().statusText.starts_with ("Loaded"); }, 120s);
    auto out = testing::internal::GetCapturedStdout();

    ASSERT_TRUE (loaded) << (p.statuses.empty() ? "" : p.statuses.back().statusText);
    // The script's answer ended the build's wait, not the transform time-out:
    // that one leaves a diagnostic. How long the page took to start is the
    // machine's business.
    EXPECT_TRUE (p.statuses.back().messages.messages.empty());
    // The script logs the request's base file name, so this line shows it received the request for
    // the source file.
    EXPECT_NE (out.find ("transforming main.src\n"), std::string::npos) << out;
}
