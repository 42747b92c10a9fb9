#pragma once

// Watches the files of a patch loaded from disk (manifest, sources, worker
// script, view scripts) and reports changes so the patch can rebuild itself.
// The built-in patch never watches files.
//
// Threads: the checker polls the modification times on a thread of its own
// and posts each report to the message thread through a callback holder that
// its destructor empties, so a report still queued when the checker goes does
// nothing. The destructor joins the polling thread, which never waits for the
// message thread, so the checker may be destroyed from inside its own report.

#include "kit/threading.h"
#include "patch/patch.h"
#include "patch/patch_manifest.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace trel
{

class PatchFileChangeChecker
{
public:
    using ChangeType = PatchFileChangeType;

    /// Milliseconds between two checks.
    static constexpr uint32_t checkIntervalMs = 1500;

    /// File names with the modification times last seen for them, in the order
    /// they were added.
    struct SourceFilesWithTimes
    {
        struct Entry
        {
            std::string file;
            PatchManifest::FileTime lastWriteTime;

            bool operator== (const Entry&) const = default;
        };

        std::vector<Entry> files;

        /// Appends the file with the time the manifest's modificationTimeOf gives.
        void add (const PatchManifest&, const std::string& file);

        bool operator== (const SourceFilesWithTimes&) const = default;
    };

    /// Copies the manifest, records the current times on the calling thread,
    /// then starts checking every checkIntervalMs on a thread of its own.
    /// onChange runs on the message thread when a check finds a change.
    PatchFileChangeChecker (const PatchManifest&, std::function<void (ChangeType)> onChange);

    /// Stops and joins the checking thread, then empties the report holder.
    ~PatchFileChangeChecker();

    PatchFileChangeChecker (const PatchFileChangeChecker&) = delete;
    PatchFileChangeChecker& operator= (const PatchFileChangeChecker&) = delete;

    /// Records the current times and says which groups of files differ from
    /// the last record: the manifest file; the sources and the worker script;
    /// the view scripts. The source transformer script and the resource files
    /// are not watched.
    ChangeType checkAndReset();

private:
    PatchManifest manifest;
    SourceFilesWithTimes manifestFileTimes, sourceFileTimes, viewFileTimes;
    kit::threading::ThreadSafeFunctor<void (ChangeType)> onChange;
    kit::threading::TaskThread checkThread;
};

} // namespace trel
