#pragma once

// The patch compiled into both deliverables: the tape processor that runs it
// and the table of its files (manifest, view script, page scripts and logo),
// taken from the files below plugin/web/. Nothing is read from disk.

#include "engine/processor/veltane_processor.h"
#include "patch/patch_manifest.h"

#include <array>
#include <cstddef>
#include <string_view>

struct Veltane
{
    /// The compiled processor that the patch's engine runs.
    using Processor = performer::Veltane;

    /// The manifest's name in the file table.
    static constexpr std::string_view manifestFile = "Veltane.trelvopatch";

    static constexpr size_t numFiles = 12;

    /// The patch's files. Names are compared whole and byte for byte; both views
    /// point into constant data that lives as long as the program.
    static const std::array<trel::PatchManifest::EmbeddedFile, numFiles> files;
};
