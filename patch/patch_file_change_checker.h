#pragma once

// Watches the files of a patch loaded from disk and reports changes so the
// patch can rebuild itself. The built-in patch never watches files.

#include "patch/patch.h"

namespace trel
{

class PatchFileChangeChecker
{
public:
    using ChangeType = PatchFileChangeType;

    PatchFileChangeChecker() = default;
    ~PatchFileChangeChecker() = default;
};

} // namespace trel
