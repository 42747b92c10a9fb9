// The MIME table: extensions in any case and with white space, queries,
// paths with dots in folder names, and the fallbacks.

#include "kit/mime_types.h"

#include <gtest/gtest.h>

#include <string>

// Each name goes through the single lookup kit::getMIMETypeFromFilename, and the table fixes which
// spellings count as the same extension and which fall back.
TEST (MIMETypes, NamesPathsAndExtensionsMapThroughTheTable)
{
    // Case is ignored, surrounding white space is dropped, and a leading dot is optional, so a
    // bare "js" also matches. Only the last path segment is searched, so "dir.v2/file" has no
    // extension. Everything from the first '?' is cut before lookup, which is why "a.js?x?y.png"
    // is JavaScript. An unmatched name without a '?' gives application/octet-stream, but an
    // unmatched name containing a '?' gives application/text, as "a." and "a.unknown?x" show.
    const struct { const char* name; const char* type; } cases[] =
    {
        { "index.html",             "text/html" },
        { "page.HTM",               "text/html" },
        { "x.php",                  "text/html" },
        { "style.css",              "text/css" },
        { "notes.txt",              "text/plain" },
        { "README.md",              "text/markdown" },
        { "/trel_api/view.js",      "application/javascript" },
        { "VIEW.JS",                "application/javascript" },
        { ".js",                    "application/javascript" },
        { "js",                     "application/javascript" },
        { "  .Js  ",                "application/javascript" },
        { "m.wasm",                 "application/wasm" },
        { "a.json",                 "application/json" },
        { "a.xml",                  "application/xml" },
        { "a.wav",                  "audio/wav" },
        { "a.ogg",                  "audio/ogg" },
        { "a.flac",                 "audio/flac" },
        { "a.mid",                  "audio/mid" },
        { "a.mp3",                  "audio/mpeg" },
        { "a.mp4",                  "audio/mp4" },
        { "a.aif",                  "audio/x-aiff" },
        { "a.aiff",                 "audio/x-aiff" },
        { "a.flv",                  "video/x-flv" },
        { "a.png",                  "image/png" },
        { "a.jpe",                  "image/jpeg" },
        { "a.jpeg",                 "image/jpeg" },
        { "a.jpg",                  "image/jpeg" },
        { "a.gif",                  "image/gif" },
        { "a.bmp",                  "image/bmp" },
        { "a.tif",                  "image/tiff" },
        { "a.tiff",                 "image/tiff" },
        { "a.ico",                  "image/vnd.microsoft.icon" },
        { "/trel_api/assets/trelvo-logo.svg", "image/svg+xml" },
        { "a.svgz",                 "image/svg+xml" },
        { "a.otf",                  "font/otf" },
        { "a.sfnt",                 "font/sfnt" },
        { "a.ttf",                  "font/ttf" },
        { "a.woff",                 "font/woff" },
        { "a.woff2",                "font/woff2" },
        // Queries are dropped from their first '?'.
        { "a.js?v=2",               "application/javascript" },
        { "a.js?x?y.png",           "application/javascript" },
        // Fallbacks.
        { "",                       "application/octet-stream" },
        { "Makefile",               "application/octet-stream" },
        { "archive.tar.gz",         "application/octet-stream" },
        { "a.",                     "application/octet-stream" },
        { "dir.v2/file",            "application/octet-stream" },
        { "?",                      "application/text" },
        { "file?x=1",               "application/text" },
        { "a.unknown?x",            "application/text" },
    };

    // The name is printed in quotes on failure so that white space in cases such as "  .Js  "
    // stays visible.
    for (auto& c : cases)
        EXPECT_EQ (kit::getMIMETypeFromFilename (c.name), c.type) << '"' << c.name << '"';
}
