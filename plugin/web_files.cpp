/*
 * Looks up an embedded web file by scanning the whole table for an exact name.
 */
#include "plugin/web_files.h"

namespace trel::plugin
{

const EmbeddedFile* findEmbeddedWebFile (std::string_view name)
{
    for (auto& file : getEmbeddedWebFiles())
        if (file.name == name)
            return &file;

    return nullptr;
}

} // namespace trel::plugin
