#pragma once

// The files below plugin/web/ (patch manifest, page templates, page scripts,
// images) compiled into the deliverable. The table is generated at build time
// by cmake/VeltaneEmbed.cmake; nothing is read from disk at run time.

#include <span>
#include <string_view>

namespace trel::plugin
{

/** One embedded file: its name relative to plugin/web/ with '/' separators
    (e.g. "Veltane.trelvopatch", "trel_api/trel-patch-view.js") and its bytes.
    Both views point into constant data for the life of the program. */
struct EmbeddedFile
{
    std::string_view name;
    std::string_view content;
};

/** Every embedded file, sorted by name (byte order). */
std::span<const EmbeddedFile> getEmbeddedWebFiles();

/** The entry whose name equals `name` exactly (byte for byte, case-sensitive,
    no path normalisation), or nullptr. */
const EmbeddedFile* findEmbeddedWebFile (std::string_view name);

} // namespace trel::plugin
