/*
 * Maps a file name, path or bare extension to a MIME type. It cuts off any query, keeps what
 * follows the last dot, trims and lower-cases that with the kit's text helpers, and looks it up in
 * a fixed table, falling back to a default chosen by whether a query was cut.
 */
#include "kit/mime_types.h"

#include "kit/text.h"

#include <utility>

namespace kit
{

std::string getMIMETypeFromFilename (std::string_view filename)
{
    // The table is searched in order and the first match wins, so every key must be lower case to
    // ever match the lower-cased extension.
    static constexpr std::pair<std::string_view, std::string_view> types[] =
    {
        { "htm",   "text/html" },
        { "html",  "text/html" },
        { "php",   "text/html" },
        { "css",   "text/css" },
        { "txt",   "text/plain" },
        { "md",    "text/markdown" },
        { "js",    "application/javascript" },
        { "wasm",  "application/wasm" },
        { "json",  "application/json" },
        { "xml",   "application/xml" },
        { "wav",   "audio/wav" },
        { "ogg",   "audio/ogg" },
        { "flac",  "audio/flac" },
        { "mid",   "audio/mid" },
        { "mp3",   "audio/mpeg" },
        { "mp4",   "audio/mp4" },
        { "aif",   "audio/x-aiff" },
        { "aiff",  "audio/x-aiff" },
        { "flv",   "video/x-flv" },
        { "png",   "image/png" },
        { "jpe",   "image/jpeg" },
        { "jpeg",  "image/jpeg" },
        { "jpg",   "image/jpeg" },
        { "gif",   "image/gif" },
        { "bmp",   "image/bmp" },
        { "tif",   "image/tiff" },
        { "tiff",  "image/tiff" },
        { "ico",   "image/vnd.microsoft.icon" },
        { "svg",   "image/svg+xml" },
        { "svgz",  "image/svg+xml" },
        { "otf",   "font/otf" },
        { "sfnt",  "font/sfnt" },
        { "ttf",   "font/ttf" },
        { "woff",  "font/woff" },
        { "woff2", "font/woff2" },
    };

    bool hadQuery = false;

    // The query goes before the dot search, so "page.js?v=1.2" gives "js" rather than "2".
    if (auto query = filename.find ('?'); query != std::string_view::npos)
    {
        filename = filename.substr (0, query);
        hadQuery = true;
    }

    // Without a dot the whole remaining text is the extension, so "png" and ".png" both give
    // "image/png"; "archive.tar.gz" gives "gz", which the table lacks.
    if (auto dot = filename.rfind ('.'); dot != std::string_view::npos)
        filename = filename.substr (dot + 1);

    auto extension = text::toLowerCase (text::trim (filename));

    for (auto& [ext, type] : types)
        if (extension == ext)
            return std::string (type);

    // Only the fallback depends on the query: "data?x=1" leaves "data", which is unknown, and
    // gives "application/text".
    return hadQuery ? "application/text" : "application/octet-stream";
}

} // namespace kit
