#pragma once

// The tests' way to the patch runtime's own fields, which no product code
// outside the runtime reaches: the stored values, the active views, the view
// numbering, the build queue, and a renderer put in place by hand (without the
// install's callbacks, for tests that drive the adapter's handling themselves).

#include "patch/build_thread.h"
#include "patch/patch.h"
#include "patch/patch_renderer.h"

#include <cstddef>
#include <memory>
#include <mutex>

namespace trel
{

struct PatchTestAccess
{
    static auto& storedValues (Patch& patch)            { return patch.storedValues; }
    static auto& viewList (Patch& patch)                { return patch.viewList; }
    static auto& nextViewNumber (Patch& patch)          { return patch.nextViewNumber; }
    static auto& buildThread (Patch& patch)             { return patch.buildThread; }
    static auto& renderer (Patch& patch)                { return patch.renderer; }
    static auto& lastLoad (Patch& patch)                { return patch.lastLoad; }
    static auto& fileChangeChecker (Patch& patch)       { return patch.fileChangeChecker; }

    /// The builds queued (finished or not); none when no build thread was made.
    static size_t numBuildTasks (Patch& patch)
    {
        if (patch.buildThread == nullptr)
            return 0;

        const std::scoped_lock lock (patch.buildThread->taskLock);
        return patch.buildThread->tasks.size();
    }

    static void setRenderer (Patch& patch, std::shared_ptr<Patch::PatchRenderer> r)
    {
        const std::scoped_lock lock (patch.savedStateLock);
        patch.renderer = std::move (r);
    }
};

} // namespace trel
