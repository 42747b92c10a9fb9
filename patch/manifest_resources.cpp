/*
 * Turns a manifest's "externals" entries into values for a patch's external variables, replacing
 * every file-name string with a decoded "AudioFile" object where it can be read as audio, and
 * finds script resources by path. readAudioData decodes, checks limits, optionally resamples and
 * picks one channel, then createAudioFileValue packs the result.
 * replaceFilenameStringsWithAudioData walks strings, objects and arrays, and the resolver made by
 * createExternalResolverFunction applies it to each external, passing the variable's annotation
 * down to every nested string. Any read failure becomes the void value, which leaves the original
 * string in place.
 */
#include "patch/manifest_resources.h"

#include "engine/engine_interfaces.h"
#include "patch/audio_file_decoder.h"
#include "patch/audio_resampler.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace trel
{

namespace
{
using kit::value::Type;
using kit::value::Value;
using kit::value::ValueView;

/// Why a read failed. Callers only ever see the void value; the texts name
/// the reasons for whoever steps through this code.
struct AudioReadFailure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Every failure in this file leaves through here, and readManifestResourceAsAudioData turns it
// into the void value.
[[noreturn]] void fail (const char* reason)
{
    throw AudioReadFailure (reason);
}

struct AudioReadSettings
{
    double resampleRate = 0;
    std::optional<uint32_t> sourceChannel;
};

// A non-object annotation gives the defaults: no resampling and all channels.
AudioReadSettings readSettings (const ValueView& annotation)
{
    AudioReadSettings settings;

    if (! annotation.isObject())
        return settings;

    settings.resampleRate = annotation["resample"].getWithDefault<double> (0.0);

    // Only an integer chooses a channel; 1.0 or "1" leave all channels.
    if (auto channel = annotation["sourceChannel"]; channel.isInt())
    {
        // A negative index fails here; one above UINT32_MAX is clamped and then fails the
        // channel-count check in readAudioData.
        auto index = channel.get<int64_t>();

        if (index < 0)
            fail ("sourceChannel index is out-of-range");

        settings.sourceChannel = static_cast<uint32_t> (std::min<int64_t> (index, UINT32_MAX));
    }

    return settings;
}

/// An "AudioFile" object built in one piece: the frames' floats written
/// straight into the value's packed data, channels interleaved.
Value createAudioFileValue (const std::vector<std::vector<float>>& channels, uint64_t numFrames, double sampleRate)
{
    const auto numChannels = static_cast<uint32_t> (channels.size());
    auto type = Type::createObject ("AudioFile");

    // An empty file gets an empty "frames" array rather than a zero-length array type.
    if (numFrames == 0 || numChannels == 0)
        type.addObjectMember ("frames", Type::createEmptyArray());
    else
        type.addObjectMember ("frames", Type::createArray (Type::createVector (Type::createFloat32(), numChannels),
                                                           static_cast<uint32_t> (numFrames)));

    type.addObjectMember ("sampleRate", Type::createFloat64());

    Value result (type);
    auto* data = static_cast<uint8_t*> (result.getRawData());
    const auto& members = result.getType().getObjectMembers();

    if (numChannels != 0)
    {
        auto* frames = data + members[0].offset;

        // Floats go out interleaved by frame: with 2 channels, frame 3 channel 1 is float 7, at
        // byte 28.
        for (uint64_t frame = 0; frame < numFrames; ++frame)
            for (uint32_t c = 0; c < numChannels; ++c)
                std::memcpy (frames + (frame * numChannels + c) * sizeof (float), &channels[c][frame], sizeof (float));
    }

    // The sample rate is written raw into the second member, after the frames.
    std::memcpy (data + members[1].offset, &sampleRate, sizeof (double));
    return result;
}

Value readAudioData (const PatchManifest& manifest, const std::string& file, const ValueView& annotation)
{
    if (! manifest.openStream)
        fail ("Cannot open file");

    auto stream = manifest.openStream (file);

    if (stream == nullptr)
        fail ("Cannot open file");

    const auto settings = readSettings (annotation);

    AudioStreamDecoder decoder (std::move (stream));

    // Written as "not above zero" so that a NaN sample rate is rejected too.
    if (! decoder.isOpen() || ! (decoder.getSampleRate() > 0))
        fail ("Cannot open file");

    if (decoder.getNumFrames() > audiofilelimits::maxFrames)
        fail ("File is too long");

    if (decoder.getNumChannels() > audiofilelimits::maxChannels)
        fail ("File contains too many channels");

    // With no frames there is no channel to choose, so any sourceChannel fails; otherwise the
    // result has sample rate 0.
    if (decoder.getNumFrames() == 0)
    {
        if (settings.sourceChannel)
            fail ("sourceChannel index is out-of-range");

        return createAudioFileValue ({}, 0, 0.0);
    }

    std::vector<std::vector<float>> channels;

    if (! decoder.readAllFrames (channels))
        fail ("Failed to read from file");

    auto numFrames = decoder.getNumFrames();
    auto sampleRate = decoder.getSampleRate();

    // Only a target rate more than 1 Hz from the file's own triggers resampling.
    if (settings.resampleRate > 0 && std::abs (settings.resampleRate - sampleRate) > 1.0)
    {
        const double ratio = settings.resampleRate / sampleRate;

        if (settings.resampleRate > sampleRate * audiofilelimits::maxResamplingRatio
             || settings.resampleRate < sampleRate / audiofilelimits::maxResamplingRatio)
            fail ("Resampling ratio is out-of-range");

        // Rounded to the nearest frame: 1000 frames from 44100 to 48000 gives 1088.4 + 0.5, so
        // 1088.
        const auto newLength = static_cast<uint64_t> (static_cast<double> (numFrames) * ratio + 0.5);

        if (newLength > audiofilelimits::maxFrames)
            fail ("File too long");

        // When rounding keeps the length, nothing is resampled and the file's own sample rate is
        // kept.
        if (newLength != numFrames)
        {
            channels = resampling::resampleChannels (channels, static_cast<size_t> (newLength));
            numFrames = newLength;
            sampleRate = settings.resampleRate;
        }
    }

    if (settings.sourceChannel)
    {
        if (*settings.sourceChannel >= channels.size())
            fail ("sourceChannel index is out-of-range");

        // Moved out before the clear, which would otherwise destroy it.
        auto chosen = std::move (channels[*settings.sourceChannel]);
        channels.clear();
        channels.push_back (std::move (chosen));
    }

    return createAudioFileValue (channels, numFrames, sampleRate);
}

/// The path with any root removed and its parts joined by single slashes.
std::string makeRelativeResourcePath (std::string_view path)
{
    std::string result;

    // Repeated separators are merged and empty parts (a trailing slash) skipped, so "/a/b/c.js"
    // becomes "a/b/c.js".
    for (auto& part : std::filesystem::path (path).relative_path())
    {
        auto text = part.string();

        if (text.empty())
            continue;

        if (! result.empty())
            result += '/';

        result += text;
    }

    return result;
}
} // namespace

// Any exception, not only the read failures, yields the void value.
Value readManifestResourceAsAudioData (const PatchManifest& manifest, const std::string& file,
                                       const ValueView& annotation)
{
    try
    {
        return readAudioData (manifest, file, annotation);
    }
    catch (...)
    {
        return {};
    }
}

Value replaceFilenameStringsWithAudioData (const PatchManifest& manifest, const ValueView& value,
                                           const ValueView& annotation)
{
    if (value.isString())
    {
        auto audio = readManifestResourceAsAudioData (manifest, std::string (value.getString()), annotation);
        // A string that is not readable audio stays the same string.
        return audio.isVoid() ? Value (value) : audio;
    }

    if (value.isObject())
    {
        // Objects and arrays are rebuilt member by member with the same annotation, so nested file
        // names are replaced too.
        auto result = kit::value::createObject ({});

        value.visitObjectMembers ([&] (std::string_view name, const ValueView& member)
        {
            result.addMember (name, replaceFilenameStringsWithAudioData (manifest, member, annotation).getView());
        });

        return result;
    }

    if (value.isArray())
    {
        auto result = kit::value::createEmptyArray();

        for (auto element : value)
            result.addArrayElement (replaceFilenameStringsWithAudioData (manifest, element, annotation).getView());

        return result;
    }

    // Numbers, booleans and other values are copied unchanged.
    return Value (value);
}

std::function<Value (const ExternalVariable&)> PatchManifest::createExternalResolverFunction() const
{
    // The resolver keeps its own copy of the manifest: the views in its map
    // point into that copy's document, and its file functions stay usable.
    auto manifest = std::make_shared<const PatchManifest> (*this);
    // Keyed by name; a duplicate name keeps the last member visited.
    std::map<std::string, ValueView, std::less<>> externals;

    // A document without an object "externals" member leaves the map empty, so every lookup gives
    // void.
    if (manifest->document.isObject())
    {
        if (auto values = manifest->document["externals"]; values.isObject())
            values.visitObjectMembers ([&] (std::string_view name, const ValueView& member)
            {
                externals.insert_or_assign (std::string (name), member);
            });
    }

    // Files are read on each call, not when the resolver is made.
    return [manifest, externals = std::move (externals)] (const ExternalVariable& variable) -> Value
    {
        auto found = externals.find (variable.name);

        // An unknown external resolves to the void value.
        if (found == externals.end())
            return {};

        return replaceFilenameStringsWithAudioData (*manifest, found->second, variable.annotation);
    };
}

std::optional<std::string> readJavascriptResource (std::string_view path, const PatchManifest* manifest)
{
    auto relative = makeRelativeResourcePath (path);

    // A file in the manifest takes precedence over an embedded asset of the same path.
    if (manifest != nullptr)
        if (auto content = manifest->readFileContent (relative))
            return content;

    constexpr std::string_view libraryFolder = "trel_api/";

    // Embedded assets are only searched under this folder, and an asset with empty content counts
    // as absent.
    if (relative.starts_with (libraryFolder))
    {
        auto name = std::string_view (relative).substr (libraryFolder.size());

        for (auto& asset : EmbeddedWebAssets::files)
            if (asset.name == name && ! asset.content.empty())
                return std::string (asset.content);
    }

    return {};
}

} // namespace trel
