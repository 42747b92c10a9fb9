#pragma once

// Script hosts of a patch: the abstract context that runs a script (supplied by
// the adapter), the patch worker view and the source transformer. The built-in
// patch names no script, so neither is made by it; the concrete worker and
// transformer are not part of this runtime yet, and only their interfaces are
// declared here.

#include "engine/diagnostics.h"
#include "patch/patch.h"

#include <functional>
#include <string>

namespace trel
{

class Patch::WorkerContext
{
public:
    virtual ~WorkerContext() = default;

    virtual void initialise (std::function<void (const kit::value::ValueView&)> handleMessageFromWorker,
                             std::function<void (const std::string&)> handleError,
                             const std::string& workerType) = 0;
    virtual void sendMessage (const kit::value::ValueView&) = 0;
};

/// The script worker a renderer gets at install time when its manifest names one.
class Patch::PatchWorker
{
public:
    virtual ~PatchWorker() = default;
};

/// Turns a source file's text into the text to compile, through a script.
class Patch::SourceTransformer
{
public:
    virtual ~SourceTransformer() = default;

    virtual std::string transform (DiagnosticMessageList&, const std::string& fullPath,
                                   const std::string& contents) = 0;
};

} // namespace trel
