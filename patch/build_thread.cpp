/*
 * Runs patch builds off the message thread and installs the newest result. A Build takes a
 * snapshot of what it needs from the patch, then makes an engine and a fresh PatchRenderer,
 * passing it a transform that runs the optional source transformer. BuildThread keeps its
 * BuildTasks in a list guarded by taskLock, and startBuild cancels the older ones before appending
 * a new task. Each task's thread runs its build and then posts handleFinishedBuild to the message
 * loop. That poll frees the ended cancelled tasks, installs the newest task's renderer if it
 * finished uncancelled, and destroys the rest, each destruction joining its thread.
 */
#include "patch/build_thread.h"

#include "kit/message_loop.h"
#include "patch/patch_renderer.h"
#include "patch/patch_worker.h"

#include <exception>
#include <utility>

namespace trel
{

//==============================================================================
Patch::Build::Build (Patch& p, const LoadParams& params, bool shouldResolveExternals, bool link)
    : patch (p),
      loadParams (params),
      resolveExternals (shouldResolveExternals),
      shouldLink (link),
      engineFactory (p.engineFactory),
      playbackParams (p.playbackParams),
      cacheDatabase (p.cacheDatabase),
      customAudioSources (p.customAudioSources)
{
}

Patch::Build::~Build() = default;

void Patch::Build::build (const std::function<void()>& cancelCheck)
{
    auto engine = engineFactory();

    if (! loadParams.manifest.sourceTransformerScript.empty())
    {
        const auto settings = engine.getBuildSettings();
        auto timeout = settings.getProperty ("transformTimeout");
        // An int or float transformTimeout sets the limit in seconds; any other kind of value
        // falls back to 30.
        const double seconds = timeout.isInt() || timeout.isFloat() ? timeout.get<double>() : 30.0;
        sourceTransformer = std::make_unique<SourceTransformer> (patch, seconds, cancelCheck);
    }

    // Without a transformer, each source's contents pass through unchanged.
    auto transform = [this] (DiagnosticMessageList& messages, const std::string& fullPath,
                             const std::string& contents) -> std::string
    {
        if (sourceTransformer != nullptr)
            return sourceTransformer->transform (messages, fullPath, contents);

        return contents;
    };

    // Every build gets its own renderer, so the installed one stays untouched until
    // handleFinishedBuild swaps it in.
    renderer = std::make_shared<PatchRenderer> (patch);
    renderer->customAudioSources = customAudioSources;

    renderer->build (engine, loadParams, playbackParams, resolveExternals, shouldLink,
                     cacheDatabase, transform, cancelCheck);
}

void Patch::Build::recordFailure (const std::string& description)
{
    // If build() threw before making its renderer, an empty one is made from the snapshot so the
    // error still has a renderer to carry it.
    if (renderer == nullptr)
    {
        renderer = std::make_shared<PatchRenderer> (patch);
        renderer->playbackParams = playbackParams;
        renderer->sampleRate = playbackParams.sampleRate;
        renderer->manifest = loadParams.manifest;
    }

    renderer->diagnostics.add (DiagnosticMessage::createError (description, {}));
}

//==============================================================================
Patch::BuildThread::BuildThread (Patch& p)
    : patch (p),
      finishedBuildCallback ([this] { handleFinishedBuild(); })
{
}

Patch::BuildThread::~BuildThread()
{
    // Polls already posted find an empty holder and do nothing.
    finishedBuildCallback.reset();

    std::vector<std::unique_ptr<BuildTask>> toDestroy;

    {
        std::lock_guard<std::mutex> lock (taskLock);

        for (auto& t : tasks)
            t->cancelled = true;

        // The tasks are moved out under the lock and destroyed after it, so the joins never wait
        // while holding taskLock.
        toDestroy = std::move (tasks);
        tasks.clear();
    }

    // Oldest first; each one joins its thread.
    for (auto& t : toDestroy)
        t.reset();
}

void Patch::BuildThread::startBuild (std::unique_ptr<Build> build)
{
    std::lock_guard<std::mutex> lock (taskLock);

    // Older tasks are only flagged here, not freed: they stay in the list until a poll finds them
    // ended.
    for (auto& t : tasks)
        t->cancelled = true;

    tasks.push_back (std::make_unique<BuildTask> (*this, std::move (build)));
}

void Patch::BuildThread::cancelAllBuilds()
{
    std::lock_guard<std::mutex> lock (taskLock);

    for (auto& t : tasks)
        t->cancelled = true;
}

void Patch::BuildThread::releaseEndedBuilds()
{
    std::vector<std::unique_ptr<BuildTask>> toDestroy;

    {
        std::lock_guard<std::mutex> lock (taskLock);

        for (auto i = tasks.begin(); i != tasks.end();)
        {
            // Both flags are needed because a finished, uncancelled newest task has also ended,
            // and it must be installed rather than freed.
            if ((*i)->cancelled.load() && (*i)->ended.load (std::memory_order_acquire))
            {
                toDestroy.push_back (std::move (*i));
                i = tasks.erase (i);
            }
            else
            {
                ++i;
            }
        }
    }

    // Their threads have ended, so these joins do not wait.
    toDestroy.clear();
}

void Patch::BuildThread::handleFinishedBuildAsync()
{
    kit::messageloop::postCall (finishedBuildCallback);
}

void Patch::BuildThread::handleFinishedBuild()
{
    std::unique_ptr<BuildTask> taskToInstall;
    std::vector<std::unique_ptr<BuildTask>> toDestroy;

    releaseEndedBuilds();

    {
        std::lock_guard<std::mutex> lock (taskLock);

        if (tasks.empty())
            return;

        auto& newest = tasks.back();

        // Still running: it posts its own poll when it finishes. Nothing to do now.
        if (! newest->finished.load (std::memory_order_acquire))
            return;

        // A cancelled newest task installs nothing. For example, with tasks A (cancelled, running)
        // and B (finished), B is installed and destroying A waits for A's next cancel check.
        if (! newest->cancelled.load())
        {
            taskToInstall = std::move (newest);
            tasks.pop_back();
        }

        toDestroy = std::move (tasks);
        tasks.clear();
    }

    // Older tasks are all cancelled; destroying one waits for its thread to reach
    // its next cancellation point.
    toDestroy.clear();

    if (taskToInstall != nullptr)
    {
        // run's outer catch can mark a task finished without a renderer, so a null one is never
        // installed.
        if (auto newRenderer = taskToInstall->build->renderer)
            patch.setNewRenderer (std::move (newRenderer));

        taskToInstall.reset();
    }
}

//==============================================================================
Patch::BuildThread::BuildTask::BuildTask (BuildThread& o, std::unique_ptr<Build> b)
    : owner (o), build (std::move (b))
{
    // The thread starts in the body, after owner and build are initialised, because run reads them
    // at once.
    thread = std::thread ([this] { run(); });
}

Patch::BuildThread::BuildTask::~BuildTask()
{
    // Setting cancelled makes the build's next cancel check throw, so the join below waits at most
    // until then.
    cancelled = true;
    finished = true;

    if (thread.joinable())
        thread.join();

    // The build is destroyed only after the join, because the thread uses it until run returns.
    build.reset();
}

void Patch::BuildThread::BuildTask::run()
{
    // Interrupted is not derived from std::exception, so the std::exception handler below never
    // takes a cancellation for a failure.
    struct Interrupted {};

    try
    {
        try
        {
            build->build ([this]
            {
                if (cancelled.load())
                    throw Interrupted();
            });
        }
        catch (const Interrupted&)
        {
            // Cancelled: a newer load, a synchronous load or the teardown has made
            // it obsolete. Nothing is installed or reported; the poll only frees it.
            ended.store (true, std::memory_order_release);
            // Posting here lets the poll's releaseEndedBuilds join and free this task promptly.
            owner.handleFinishedBuildAsync();
            return;
        }
        catch (const std::exception& e)
        {
            // The failure becomes an error diagnostic, and the task then counts as finished, so
            // the poll installs its renderer if it is still the newest.
            build->recordFailure (e.what());
        }
        catch (...)
        {
            build->recordFailure ("Unknown exception thrown while building the patch");
        }

        // Flag first, then post: the poll that this post runs must find the task finished.
        finished.store (true, std::memory_order_release);
        ended.store (true, std::memory_order_release);
        owner.handleFinishedBuildAsync();
    }
    catch (...)
    {
        // Out of memory while recording or posting. Nothing can be reported from here;
        // the patch keeps its installed renderer.
        finished.store (true, std::memory_order_release);
        ended.store (true, std::memory_order_release);
    }
}

} // namespace trel
