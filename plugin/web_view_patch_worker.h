#pragma once

// The script host that the plug-in supplies to its patch: each worker or
// source-transformer script runs as a JavaScript module in a hidden browser
// view of its own (never shown in a window), whose page binds the functions
// the script uses to talk to the patch, to print and to read audio files.

#include "patch/patch.h"

namespace trel
{

/// Sets the patch's workerContextFactory to make browser-view script hosts:
/// the worker page for any worker type but "sourceTransformer", which gets the
/// source-transformer page.
void enableWebViewPatchWorker (Patch&);

} // namespace trel
