#include "patch/patch.h"

#include "kit/json.h"
#include "patch/build_thread.h"
#include "patch/client_event_queue.h"
#include "patch/patch_file_change_checker.h"
#include "patch/patch_parameter.h"
#include "patch/patch_renderer.h"
#include "patch/patch_worker.h"

#include <cassert>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace trel
{

Patch::Patch()
{
    clientEventQueue = std::make_unique<ClientEventQueue> (*this);
}

Patch::~Patch()
{
    unload();
    // A build still running writes parameter records into the client event
    // queue, so the build thread (which cancels and joins every build) must go
    // before the queue does.
    buildThread.reset();
    clientEventQueue.reset();
}

//==============================================================================
bool Patch::loadPatch (const LoadParams& params, bool synchronous)
{
    assert (isMessageThread());

    if (playbackParams.sampleRate == 0 || playbackParams.blockSize == 0)
        return false;

    fileChangeChecker.reset();

    if (&params != &lastLoad)
    {
        const std::scoped_lock lock (savedStateLock);
        lastLoad = params;
    }

    auto build = std::make_unique<Build> (*this, params, true, true);

    setStatus ("Loading: " + build->loadParams.manifest.manifestLocation);

    if (synchronous)
    {
        // Asynchronous builds still running were asked for before this load: if one
        // finished later with the same playback parameters it would be installed over
        // this newer renderer.
        if (buildThread != nullptr)
            buildThread->cancelAllBuilds();

        build->build ([] {});
        setNewRenderer (build->renderer);

        // The cancelled builds have had this build's time to reach a cancellation
        // point; those that did are freed now, the others when they get there.
        if (buildThread != nullptr)
            buildThread->releaseEndedBuilds();

        return canPlay();
    }

    if (buildThread == nullptr)
        buildThread = std::make_unique<BuildThread> (*this);

    buildThread->startBuild (std::move (build));
    return true;
}

void Patch::rebuild (bool synchronous)
{
    assert (isMessageThread());

    if (canPlay())
        for (auto& parameter : renderer->parameterList)
            lastLoad.parameterValues[parameter->properties.endpointID] = parameter->getValue();

    try
    {
        bool reloaded = false;

        {
            const std::scoped_lock lock (savedStateLock);
            reloaded = lastLoad.manifest.reload();
        }

        if (reloaded)
        {
            loadPatch (lastLoad, synchronous);
            return;
        }
    }
    catch (const kit::json::ParseError& e)
    {
        setErrorStatus (e.what(), getManifestFile(), e.lineAndColumn, false);
    }
    catch (const std::runtime_error& e)
    {
        setErrorStatus (e.what(), getManifestFile(), {}, false);
    }

    startCheckingForChanges();
}

void Patch::unload()
{
    assert (isMessageThread());

    clientEventQueue->stopDispatch();

    if (renderer == nullptr)
        return;

    // An install that is running this unload from one of its callbacks stops.
    ++rendererChanges;

    if (onPlaybackStop)
        onPlaybackStop();

    releaseRenderer();

    if (onRendererChanged)
        onRendererChanged();

    setStatus ({});
    customAudioSources.clear();
}

bool Patch::loadPatchFromFile (const std::string& manifestPath, bool synchronous)
{
    LoadParams params;
    params.manifest.setManifestFile (manifestPath);

    auto failed = [&] (const std::string& message, kit::text::LineAndColumn position)
    {
        setErrorStatus (message, params.manifest.manifestLocation, position, false);

        const std::scoped_lock lock (savedStateLock);
        lastLoad = params;
        startCheckingForChanges();
        return false;
    };

    try
    {
        params.manifest.reload();
    }
    catch (const kit::json::ParseError& e)
    {
        return failed (e.what(), e.lineAndColumn);
    }
    catch (const std::runtime_error& e)
    {
        return failed (e.what(), {});
    }

    return loadPatch (params, synchronous);
}

std::string Patch::getManifestFile() const
{
    if (! lastLoad.manifest.fullPathFor)
        return {};

    auto& manifest = renderer != nullptr ? renderer->manifest : lastLoad.manifest;

    if (! manifest.fullPathFor)
        return {};

    return manifest.fullPathFor (manifest.manifestLocation);
}

//==============================================================================
void Patch::setStatus (std::string text)
{
    if (onStatus)
        onStatus (Status { std::move (text), {} });
}

void Patch::setErrorStatus (const std::string& message, const std::string& file,
                            kit::text::LineAndColumn position, bool)
{
    unload();

    // Also when there was nothing to unload: an install that reported this
    // error from one of its callbacks must not go on to report itself loaded.
    ++rendererChanges;

    if (! onStatus)
        return;

    DiagnosticMessage error;
    error.type = DiagnosticMessage::Type::error;
    error.category = DiagnosticMessage::Category::compile;
    error.description = message;
    error.location = FullCodeLocation { file, {}, position };

    Status status;
    status.messages.add (std::move (error));
    status.statusText = status.messages.toString();
    onStatus (status);
}

void Patch::setNewRenderer (std::shared_ptr<PatchRenderer> newRenderer)
{
    // Walks the view list and resets the client event queue, both of which only
    // the message thread may touch.
    assert (isMessageThread());

    if (renderer == nullptr && newRenderer == nullptr)
        return;

    // Built for playback parameters that have changed since: the rebuild that the
    // change asked for delivers the current renderer.
    if (newRenderer != nullptr && newRenderer->playbackParams != playbackParams)
        return;

    // Every callback below may answer the install at once with another load or
    // an unload (a view answering "status", the host layer's callbacks). Such a
    // nested change runs to its end (it suspends processing, swaps the renderer
    // and resumes processing only for its own renderer), so it wins: this
    // install is abandoned as soon as it sees that something else changed the
    // renderer, without touching the renderer or the processing state again and
    // without a status that would overwrite the nested one's.
    const auto thisChange = ++rendererChanges;
    auto superseded = [this, thisChange] { return rendererChanges != thisChange; };

    if (onPlaybackStop)
        onPlaybackStop();

    if (superseded())
        return;

    fileChangeChecker.reset();

    releaseRenderer();

    if (onRendererChanged)
        onRendererChanged();

    if (superseded())
        return;

    if (newRenderer != nullptr)
    {
        // The rest of the install works on its own reference.
        const auto installed = newRenderer;

        {
            const std::scoped_lock lock (savedStateLock);
            renderer = std::move (newRenderer);
        }

        sendPatchStatusChangeToViews();

        if (superseded())
            return;

        if (onRendererChanged)
            onRendererChanged();

        if (superseded())
            return;

        if (canPlay())
        {
            clientEventQueue->prepare (installed->sampleRate);

            if (! renderer->manifest.workerScript.empty())
                renderer->patchWorker = std::make_unique<PatchWorker> (*this);

            if (onPlaybackStart)
                onPlaybackStart();

            if (superseded())
                return;

            if (onStall)
                installed->startInfiniteLoopCheck (onStall);
        }

        if (onStatus)
        {
            Status status;
            status.messages = installed->diagnostics;

            if (installed->diagnostics.hasErrors())
                status.statusText = installed->diagnostics.toString();
            else
                status.statusText = "Loaded: " + (installed->manifest.name.empty() ? std::string ("Trelvo Patch Loader")
                                                                                     : installed->manifest.name);

            onStatus (status);
        }
    }

    startCheckingForChanges();
}

const PatchManifest& Patch::getCurrentManifest() const noexcept
{
    return renderer != nullptr ? renderer->manifest : lastLoad.manifest;
}

std::shared_ptr<Patch::PatchRenderer> Patch::getRenderer() const
{
    const std::scoped_lock lock (savedStateLock);
    return renderer;
}

void Patch::releaseRenderer()
{
    std::shared_ptr<PatchRenderer> old;

    {
        const std::scoped_lock lock (savedStateLock);
        old = std::move (renderer);
    }

    // Destroyed outside the lock: a save on another thread never waits for it.
    old.reset();
}

bool Patch::canPlay() const
{
    return renderer != nullptr
            && renderer->performer != nullptr
            && ! renderer->diagnostics.hasErrors();
}

} // namespace trel
