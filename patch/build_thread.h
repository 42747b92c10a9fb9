#pragma once

// Builds of a patch: one self-contained Build per load, run on the calling
// thread or, for asynchronous loads, on a thread of its own owned by the
// patch's BuildThread, which installs only the newest finished build.
//
// Threads. A Build is made on the message thread and takes its own copy of
// everything it needs from the patch (load parameters, playback parameters,
// engine factory, cache database, custom audio sources), so a build thread
// never reads a patch field that the message thread may change meanwhile. The
// only shared things a build thread touches are its task's atomic flags, the
// patch's client event queue (initial parameter values, a lock-free writer)
// and the shared completion holder it posts.
//
// Completion. A task marks itself finished and only then posts the poll to the
// message loop, so a poll always sees the task that posted it as finished. A
// poll that finds the newest task still running simply returns: that task
// posts its own poll when it finishes, and a task that never finishes was
// cancelled (by a newer load, a synchronous load or the teardown), in which
// case it must not be installed anyway: a cancelled task posts a poll when its
// thread ends too, so that its thread is joined and its partial renderer freed
// at once rather than at the next build's install.
//
// Failures. Build errors are recorded in the renderer's diagnostics. Any other
// exception that leaves a build on a task's thread (cancellation excepted) is
// recorded the same way, as an error of the renderer, so the process goes on
// and the patch reports it as a status; a task never hands the patch a null
// renderer.

#include "kit/com.h"
#include "kit/threading.h"
#include "patch/patch.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace trel
{

class Patch::Build
{
public:
    /// Message thread: copies the load parameters and snapshots the patch fields
    /// the build reads.
    Build (Patch&, const LoadParams&, bool resolveExternals, bool shouldLink);
    ~Build();

    Build (const Build&) = delete;
    Build& operator= (const Build&) = delete;

    /// Makes the engine and a fresh renderer and builds it on the calling thread.
    /// cancelCheck is called at the renderer build's cancellation points. An empty
    /// engine factory throws std::bad_function_call.
    void build (const std::function<void()>& cancelCheck);

    /// Records a failure that left build() as an error of the renderer, making an
    /// empty renderer for the build's playback parameters when there is none yet.
    void recordFailure (const std::string& description);

    Patch& patch;
    LoadParams loadParams;
    bool resolveExternals = true, shouldLink = true;
    std::shared_ptr<PatchRenderer> renderer;
    std::unique_ptr<SourceTransformer> sourceTransformer;

    // What the build reads from the patch, as it was when the build was made.
    std::function<Engine()> engineFactory;
    PlaybackParams playbackParams;
    kit::com::Ptr<CacheDatabaseInterface> cacheDatabase;
    std::unordered_map<EndpointID, std::shared_ptr<CustomAudioSource>> customAudioSources;
};

//==============================================================================
class Patch::BuildThread
{
public:
    class BuildTask;

    explicit BuildThread (Patch&);

    /// Empties the completion holder, cancels every task and joins each one.
    ~BuildThread();

    BuildThread (const BuildThread&) = delete;
    BuildThread& operator= (const BuildThread&) = delete;

    /// Message thread: cancels every queued build and starts this one on a thread
    /// of its own.
    void startBuild (std::unique_ptr<Build>);

    /// Message thread: cancels every queued build, so that none of them is
    /// installed (a synchronous load has made them obsolete). Does not wait.
    void cancelAllBuilds();

    /// Message thread: joins and frees every cancelled task whose thread has
    /// already ended. One still running posts a poll when it ends, which frees it.
    void releaseEndedBuilds();

    /// Posts a call of finishedBuildCallback (the poll) to the message loop.
    void handleFinishedBuildAsync();

    Patch& patch;
    std::mutex taskLock;
    std::vector<std::unique_ptr<BuildTask>> tasks;
    kit::threading::ThreadSafeFunctor<void()> finishedBuildCallback;

private:
    void handleFinishedBuild();
};

//==============================================================================
class Patch::BuildThread::BuildTask
{
public:
    /// Starts the task's thread at once.
    BuildTask (BuildThread& owner, std::unique_ptr<Build>);

    /// Cancels the build, waits for its thread (until the build reaches its next
    /// cancellation point or ends), then destroys the build.
    ~BuildTask();

    BuildTask (const BuildTask&) = delete;
    BuildTask& operator= (const BuildTask&) = delete;

    BuildThread& owner;
    std::unique_ptr<Build> build;
    std::atomic<bool> cancelled { false };
    std::atomic<bool> finished { false };
    // Set as the last thing the task's thread does, installed or cancelled.
    std::atomic<bool> ended { false };
    std::thread thread;

private:
    void run();
};

} // namespace trel
