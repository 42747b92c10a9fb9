#pragma once

// MIME types of served files, from their names' extensions.

#include <string>
#include <string_view>

namespace kit
{

/// The MIME type for a file name, a path or an extension (with or without its
/// dot). A query is dropped first (everything from the first '?'); the
/// extension is what follows the last '.' (the whole text when there is none),
/// lower-cased, with surrounding white space removed. Unknown or empty
/// extensions give "application/octet-stream", or "application/text" when a
/// query was dropped.
std::string getMIMETypeFromFilename (std::string_view filename);

} // namespace kit
