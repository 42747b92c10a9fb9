#pragma once

// Reading a patch's files for other parts of the runtime: audio files decoded
// into "AudioFile" values (for worker scripts and external variables), and
// scripts and images for browser views, with the page library's assets
// compiled in as the fallback.
//
// Everything here reads through the manifest's file functions, so file names
// from a manifest or a script stay inside the patch (the folder-based
// functions refuse names that climb out of it). All functions may run on any
// thread: each call opens its own stream.

#include "kit/value.h"
#include "patch/patch_manifest.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trel
{

/// The page library's scripts and logo, compiled into the runtime. Names are
/// relative to the library's folder, "trel_api/".
struct EmbeddedWebAssets
{
    static const std::array<PatchManifest::EmbeddedFile, 10> files;
};

/// Limits of audio files read for a patch.
namespace audiofilelimits
{
    /// Frames, both as read and after resampling.
    constexpr uint64_t maxFrames = 4'800'000;
    constexpr uint32_t maxChannels = 16;
    /// Wanted rate / file rate must lie within 1 / maxRatio .. maxRatio.
    constexpr double maxResamplingRatio = 64.0;
}

/// Decodes the patch file `file` (Ogg Vorbis, MP3, FLAC or WAV) into an object
/// of class "AudioFile" with "frames" (one float32 vector per frame, one entry
/// per channel) and "sampleRate" (float64). The annotation may hold
/// "resample" (the rate wanted; 0 or less, or within 1 Hz of the file's rate,
/// keeps the file's) and "sourceChannel" (an integer picking one channel).
/// Any failure gives a void value; nothing is thrown.
kit::value::Value readManifestResourceAsAudioData (const PatchManifest&, const std::string& file,
                                                   const kit::value::ValueView& annotation);

/// A copy of `value` in which every string naming a readable audio file of
/// the patch is replaced by its "AudioFile" value (read with `annotation`).
/// Objects lose their class name; other strings and values stay as they are.
kit::value::Value replaceFilenameStringsWithAudioData (const PatchManifest&, const kit::value::ValueView& value,
                                                       const kit::value::ValueView& annotation);

/// A script or image for a browser view: the patch's own file at `path` (any
/// root removed) when the manifest has one, else a page-library asset for a
/// path under "trel_api/". `manifest` may be null.
std::optional<std::string> readJavascriptResource (std::string_view path, const PatchManifest* manifest);

} // namespace trel

namespace trel::pagelibrary
{
    using EmbeddedFile = PatchManifest::EmbeddedFile;

    /// Every file below the page library's folder, compiled in at build time
    /// (names relative to that folder, sorted). EmbeddedWebAssets::files
    /// points into this table.
    std::span<const EmbeddedFile> getPageLibraryFiles();
}
