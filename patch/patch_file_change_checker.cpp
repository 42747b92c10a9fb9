/*
 * Polls the modification times of a patch's manifest, sources, worker script and view scripts, and
 * turns an edit into a rebuild. The constructor copies the manifest, takes a first record of the
 * times, then has a task thread rerun checkAndReset and post any non-empty result to the message
 * thread. Patch::startCheckingForChanges drops the old checker before making a new one over the
 * last load's manifest, whose report rebuilds asynchronously and is then passed on to
 * onFilesChanged.
 */
#include "patch/patch_file_change_checker.h"

#include "kit/message_loop.h"

#include <utility>

namespace trel
{

void PatchFileChangeChecker::SourceFilesWithTimes::add (const PatchManifest& manifest, const std::string& file)
{
    // A time that can't be read stays default-constructed, so a file that disappears compares as
    // changed against the time recorded while it existed.
    PatchManifest::FileTime time {};

    if (manifest.modificationTimeOf)
    {
        try
        {
            time = manifest.modificationTimeOf (file);
        }
        catch (...) {}
    }

    files.push_back ({ file, time });
}

PatchFileChangeChecker::PatchFileChangeChecker (const PatchManifest& m, std::function<void (ChangeType)> callback)
    : manifest (m), onChange (std::move (callback))
{
    // The first record is taken on the calling thread and its result discarded, so the timed
    // checks report only edits made after construction.
    checkAndReset();

    checkThread.start (checkIntervalMs, [this]
    {
        auto changes = checkAndReset();

        if (changes.sourcesModified || changes.viewFilesModified || changes.manifestModified)
            kit::messageloop::postCall (onChange, changes);
    });
}

PatchFileChangeChecker::~PatchFileChangeChecker()
{
    checkThread.stop();
    onChange.reset();
}

PatchFileChangeChecker::ChangeType PatchFileChangeChecker::checkAndReset()
{
    SourceFilesWithTimes manifestFiles, sourceFiles, viewFiles;

    manifestFiles.add (manifest, manifest.manifestLocation);

    for (auto& file : manifest.sourceFileList)
        sourceFiles.add (manifest, file);

    if (! manifest.workerScript.empty())
        sourceFiles.add (manifest, manifest.workerScript);

    for (auto& view : manifest.views)
        viewFiles.add (manifest, view.getSource());

    auto update = [] (SourceFilesWithTimes& stored, SourceFilesWithTimes& latest)
    {
        if (stored == latest)
            return false;

        stored = std::move (latest);
        return true;
    };

    ChangeType changes;
    changes.sourcesModified = update (sourceFileTimes, sourceFiles);
    changes.viewFilesModified = update (viewFileTimes, viewFiles);
    changes.manifestModified = update (manifestFileTimes, manifestFiles);
    return changes;
}

//==============================================================================
void Patch::startCheckingForChanges()
{
    fileChangeChecker.reset();

    if (! watchFiles || ! lastLoad.manifest.compileFromSource || ! lastLoad.manifest.modificationTimeOf)
        return;

    fileChangeChecker = std::make_unique<PatchFileChangeChecker> (lastLoad.manifest, [this] (PatchFileChangeType changes)
    {
        // View-script edits alone rebuild nothing; they only reach onFilesChanged.
        if (changes.sourcesModified || changes.manifestModified)
            rebuild (false);

        if (onFilesChanged)
            onFilesChanged (changes);
    });
}

} // namespace trel
