#include "plugin/veltane_patch.h"

#include "plugin/web_files.h"

namespace
{
    // The table's content is the embedded copy of plugin/web/<name>: a view into
    // the same constant bytes, not a copy. A name missing from the web folder
    // would leave its entry empty; the plug-in tests check that none is.
    trel::PatchManifest::EmbeddedFile entryFor (std::string_view name)
    {
        auto* file = trel::plugin::findEmbeddedWebFile (name);
        return { name, file != nullptr ? file->content : std::string_view() };
    }
}

const std::array<trel::PatchManifest::EmbeddedFile, Veltane::numFiles> Veltane::files
{
    entryFor ("trel_api/trel-audio-worklet-helper.js"),
    entryFor ("Veltane.trelvopatch"),
    entryFor ("view.js"),
    entryFor ("trel_api/assets/trelvo-logo.svg"),
    entryFor ("trel_api/trel-event-listener-list.js"),
    entryFor ("trel_api/trel-generic-patch-view.js"),
    entryFor ("trel_api/trel-midi-helpers.js"),
    entryFor ("trel_api/trel-parameter-controls.js"),
    entryFor ("trel_api/trel-patch-connection.js"),
    entryFor ("trel_api/trel-patch-view.js"),
    entryFor ("trel_api/trel-piano-keyboard.js"),
    entryFor ("trel_api/trel-server-session.js"),
};
