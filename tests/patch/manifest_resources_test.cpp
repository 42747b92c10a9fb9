// Reading a patch's files for other parts of the runtime: audio files as
// "AudioFile" values with their limits and channel choice, the external
// variable resolver, and scripts for browser views with the page library's
// compiled-in assets.

#include "patch/manifest_resources.h"

#include "engine/engine_interfaces.h"
#include "kit/json.h"
#include "patch/audio_file_decoder.h"
#include "patch/audio_resampler.h"
#include "support/audio_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

namespace
{
namespace fs = std::filesystem;
using kit::value::Value;
using kit::value::ValueView;
using trel::PatchManifest;
using namespace testaudio;

// Parses the annotation text given to the readers, so each case can state its settings as JSON;
// the default "null" stands for no settings at all.
Value annotation (const char* json)
{
    return kit::json::parseValue (json);
}

// Each test gets a fresh temporary root with a "patch" folder inside it, and a manifest whose file
// readers are bound to that folder, so every name passed to the readers is relative to it and
// "../" reaches the root.
class PatchResources : public ::testing::Test
{
protected:
    // Files written straight into the root, as outside.wav and secret.js are, lie beside the patch
    // folder and must stay out of the readers' reach.
    TemporaryFolder root { "veltane-resources" };
    fs::path folder = root.path / "patch";
    PatchManifest manifest;

    // The folder is made before the readers are bound to it; tests write their files later, which
    // works because the readers look each file up when they are called.
    void SetUp() override
    {
        fs::create_directories (folder);
        manifest.createFileReaderFunctions (folder);
    }

    // 16-bit integer samples unless a test asks for another kind.
    void writeWav (const std::string& name, const Channels& channels, uint32_t rate,
                   WavSamples kind = WavSamples::int16)
    {
        writeFile (folder / name, makeWav (channels, rate, kind));
    }

    // Every failure of the reader, whether a missing or unreadable file, a refused setting or a
    // broken limit, comes back as a void value, so the tests check isVoid() rather than catch
    // anything.
    Value read (const std::string& name, const char* annotationJSON = "null")
    {
        return trel::readManifestResourceAsAudioData (manifest, name, annotation (annotationJSON));
    }

    /// The frames of an "AudioFile" value, channel-major.
    static Channels framesOf (const Value& audio)
    {
        auto frames = audio["frames"];
        Channels channels;

        for (uint32_t f = 0; f < frames.size(); ++f)
        {
            auto frame = frames[f];
            EXPECT_TRUE (frame.isVector());
            // The channel count is taken from the frames themselves, so an empty "frames" array
            // gives an empty Channels.
            channels.resize (frame.size());

            for (uint32_t c = 0; c < frame.size(); ++c)
                channels[c].push_back (frame[c].getFloat32());
        }

        return channels;
    }

    // Checks the exact shape, not just the data: the class name "AudioFile", exactly two members
    // in the order frames then sampleRate, and a float64 rate. A failed ASSERT here leaves only
    // this helper, so the calling test goes on.
    static void expectAudioFile (const Value& audio, double sampleRate, const Channels& expected, const char* what)
    {
        ASSERT_TRUE (audio.isObjectWithClassName ("AudioFile")) << what;
        ASSERT_EQ (audio.getType().getNumMembers(), 2u) << what;
        EXPECT_EQ (audio.getObjectMemberAt (0).name, "frames") << what;
        EXPECT_EQ (audio.getObjectMemberAt (1).name, "sampleRate") << what;
        EXPECT_TRUE (audio["sampleRate"].isFloat64()) << what;
        EXPECT_EQ (audio["sampleRate"].getFloat64(), sampleRate) << what;
        EXPECT_EQ (framesOf (audio), expected) << what;
    }
};
} // namespace

//==============================================================================
TEST_F (PatchResources, WavSamplesOfEveryKindReadExactly)
{
    // Two channels of 500-frame ramps; each sample kind must give back exactly the floats that
    // were written.
    const auto stereo = makeRampChannels (2, 500);

    for (auto [kind, name] : { std::pair { WavSamples::int16, "16.wav" },
                               std::pair { WavSamples::int24, "24.wav" },
                               std::pair { WavSamples::float32, "float.wav" } })
    {
        writeWav (name, stereo, 48000, kind);
        expectAudioFile (read (name), 48000.0, stereo, name);
    }

    // Float samples keep values that no integer grid holds, beyond full scale too.
    Channels odd { { 0.1f, -1.5f, 3.25e-7f } };
    // Only float32 storage can carry these: a tiny value, a fraction and a sample beyond full
    // scale.
    writeWav ("odd.wav", odd, 22050, WavSamples::float32);
    expectAudioFile (read ("odd.wav"), 22050.0, odd, "odd float values");
}

TEST_F (PatchResources, ChannelCountsUpToTheLimit)
{
    // Sixteen channels are read in full; one more turns the whole read into void, so 16 is the
    // limit.
    const auto sixteen = makeRampChannels (16, 50);
    writeWav ("16ch.wav", sixteen, 44100);
    expectAudioFile (read ("16ch.wav"), 44100.0, sixteen, "16 channels");

    writeWav ("17ch.wav", makeRampChannels (17, 50), 44100);
    EXPECT_TRUE (read ("17ch.wav").isVoid());
}

TEST_F (PatchResources, FrameLimitHoldsAsReadAndAfterResampling)
{
    // 4,800,000 frames (600 seconds at 8000 Hz) is the most that is taken; a single extra frame
    // makes the read void.
    writeWav ("max.wav", Channels { std::vector<float> (4'800'000, 0.25f) }, 8000);
    writeWav ("over.wav", Channels { std::vector<float> (4'800'001, 0.25f) }, 8000);

    auto atLimit = read ("max.wav");
    ASSERT_TRUE (atLimit.isObject());
    EXPECT_EQ (atLimit["frames"].size(), 4'800'000u);
    EXPECT_TRUE (read ("over.wav").isVoid());

    // 75001 frames doubled would be 150002 frames: fine. 75001 * 64 is over the limit.
    writeWav ("short.wav", makeRampChannels (1, 75'001), 1000);
    // 1000 Hz to 2000 Hz doubles the length to 150,002 frames. At 64000 Hz the length would be
    // 75,001 × 64 = 4,800,064, which is over the 4,800,000 limit, so the limit is checked on the
    // resampled length too.
    EXPECT_EQ (read ("short.wav", R"({"resample": 2000})")["frames"].size(), 150'002u);
    EXPECT_TRUE (read ("short.wav", R"({"resample": 64000})").isVoid());
}

TEST_F (PatchResources, ResamplingSettings)
{
    // 4800 frames at 48000 Hz is a tenth of a second, so every resampled length expected below is
    // a tenth of its rate.
    const auto stereo = makeRampChannels (2, 4800);
    writeWav ("s.wav", stereo, 48000);

    // When ok is false only voidness is checked; rate and frames matter only for accepted cases.
    struct Case { const char* annotation; bool ok; double rate; uint32_t frames; };

    // Worked numbers: 44100 / 48000 = 0.91875, and 4800 × 0.91875 + 0.5 truncates to 4410.
    // 3,072,000 is 48000 × 64 and 750 is 48000 / 64, both accepted; 65 times, or any rate under
    // 750, is refused. A rate 1 Hz or less away, a zero, a negative or a string leaves the data at
    // 48000 Hz.
    const Case cases[] =
    {
        { R"({"resample": 48000.5})", true, 48000, 4800 },        // within 1 Hz: untouched
        { R"({"resample": 47999})", true, 48000, 4800 },
        { R"({"resample": 44100})", true, 44100, 4410 },          // trunc (4800 * 0.91875 + 0.5)
        { R"({"resample": 0})", true, 48000, 4800 },
        { R"({"resample": -44100})", true, 48000, 4800 },
        { R"({"resample": "44100"})", true, 48000, 4800 },        // not a number: default 0
        { R"({"resample": 3072000})", true, 3072000, 307200 },    // 64 times: the upper bound
        { R"({"resample": 750})", true, 750, 75 },                // 1/64: the lower bound
        { R"({"resample": 3120000})", false, 0, 0 },              // 65 times
        { R"({"resample": 740})", false, 0, 0 },
        { R"({"resample": 44100, "sourceChannel": 1})", true, 44100, 4410 },
    };

    for (auto& c : cases)
    {
        auto audio = read ("s.wav", c.annotation);

        if (! c.ok)
        {
            EXPECT_TRUE (audio.isVoid()) << c.annotation;
            continue;
        }

        ASSERT_TRUE (audio.isObjectWithClassName ("AudioFile")) << c.annotation;
        EXPECT_EQ (audio["sampleRate"].getFloat64(), c.rate) << c.annotation;
        EXPECT_EQ (audio["frames"].size(), c.frames) << c.annotation;
    }

    // Data that is not resampled comes back as read.
    EXPECT_EQ (framesOf (read ("s.wav", R"({"resample": 48000.5})")), stereo);

    // The resampled data is the resampler's, channel by channel.
    auto resampled = trel::resampling::resampleChannels (stereo, 4410);
    // The reader's output must equal the resampler's own result for the same target length of 4410
    // frames.
    EXPECT_EQ (framesOf (read ("s.wav", R"({"resample": 44100})")), resampled);
    // Picking channel 1 gives the second resampled channel, the same as resampling everything and
    // then picking it.
    EXPECT_EQ (framesOf (read ("s.wav", R"({"resample": 44100, "sourceChannel": 1})")), Channels { resampled[1] });
}

TEST_F (PatchResources, OneFrameWhoseNewLengthIsStillOneKeepsItsRate)
{
    // 1 × 44200 / 44100 + 0.5 truncates to 1, so the length would not change; the data is then
    // left as it is and the rate stays 44100 rather than becoming 44200.
    Channels one { { 0.5f }, { -0.25f } };
    writeWav ("one.wav", one, 44100);
    expectAudioFile (read ("one.wav", R"({"resample": 44200})"), 44100.0, one, "one frame");
}

TEST_F (PatchResources, SourceChannelChoice)
{
    const auto stereo = makeRampChannels (2, 100);
    writeWav ("st.wav", stereo, 48000);

    // An integer sourceChannel keeps only that channel; a fraction, a string or an annotation that
    // is not an object is ignored and both channels come back, while an integer out of range,
    // including a negative one or one beyond 32 bits, makes the read void.
    expectAudioFile (read ("st.wav", R"({"sourceChannel": 1})"), 48000.0, Channels { stereo[1] }, "right");
    expectAudioFile (read ("st.wav", R"({"sourceChannel": 0})"), 48000.0, Channels { stereo[0] }, "left");
    expectAudioFile (read ("st.wav", R"({"sourceChannel": 1.0})"), 48000.0, stereo, "a fraction is ignored");
    expectAudioFile (read ("st.wav", R"({"sourceChannel": "1"})"), 48000.0, stereo, "a string is ignored");
    expectAudioFile (read ("st.wav", R"([1, 2])"), 48000.0, stereo, "not an object");
    EXPECT_TRUE (read ("st.wav", R"({"sourceChannel": 2})").isVoid());
    EXPECT_TRUE (read ("st.wav", R"({"sourceChannel": -1})").isVoid());
    EXPECT_TRUE (read ("st.wav", R"({"sourceChannel": 9000000000})").isVoid());

    // An int64 annotation member chooses a channel as well.
    auto int64Annotation = kit::value::createObject ("");
    // Built by hand so the member is certainly an int64.
    int64Annotation.addMember ("sourceChannel", kit::value::createInt64 (1));
    EXPECT_EQ (framesOf (trel::readManifestResourceAsAudioData (manifest, "st.wav", int64Annotation)),
               Channels { stereo[1] });
}

TEST_F (PatchResources, EmptyFileHasNoFramesAndNoRate)
{
    // Two channels with no frames: "frames" is still an empty array, and the rate reads 0.0, not
    // the 48000 in the header.
    writeWav ("empty.wav", Channels { {}, {} }, 48000);

    auto audio = read ("empty.wav");
    ASSERT_TRUE (audio.isObjectWithClassName ("AudioFile"));
    EXPECT_EQ (audio["frames"].size(), 0u);
    EXPECT_TRUE (audio["frames"].isArray());
    EXPECT_EQ (audio["sampleRate"].getFloat64(), 0.0);

    // With no frames there is no channel 0 to pick, so this read is void.
    EXPECT_TRUE (read ("empty.wav", R"({"sourceChannel": 0})").isVoid());
}

TEST_F (PatchResources, UnreadableFilesGiveVoid)
{
    // Each case is a different way to fail: text rather than audio, a zero-byte file, a WAV cut to
    // 30 bytes, a name that climbs out of the folder, a folder named like a WAV, a missing name
    // and an empty name.
    writeFile (folder / "notes.txt", "This is a text file, not audio.\n");
    writeFile (folder / "zero.wav", "");
    auto wav = makeWav (makeRampChannels (2, 100), 48000, WavSamples::int16);
    writeFile (folder / "cut.wav", wav.substr (0, 30));
    writeFile (root.path / "outside.wav", wav);
    fs::create_directories (folder / "folder.wav");

    for (auto name : { "notes.txt", "zero.wav", "cut.wav", "missing.wav", "../outside.wav",
                       "folder.wav", "" })
        EXPECT_TRUE (read (name).isVoid()) << name;

    // A manifest without file functions reads nothing.
    writeFile (folder / "fine.wav", wav);
    // A default manifest has no reader functions, so even a valid file gives void.
    EXPECT_TRUE (trel::readManifestResourceAsAudioData (PatchManifest(), "fine.wav", {}).isVoid());
    // The leading "/" is dropped, so this name reads fine.wav from the patch folder.
    EXPECT_FALSE (read ("/fine.wav").isVoid());   // a root is removed, as for every patch file
}

TEST_F (PatchResources, CompressedFormatsDecode)
{
    const auto stereo = makeRampChannels (2, 3000);
    // FLAC at 16 bits is lossless, so the ramps must come back exactly.
    writeWithSndfile (folder / "a.flac", stereo, 44100, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    expectAudioFile (read ("a.flac"), 44100.0, stereo, "FLAC");

    const auto sine = makeSineChannels (2, 22050, 441.0, 22050, 0.5f);

    for (auto [name, format] : { std::pair { "a.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS },
                                 std::pair { "a.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III } })
    {
        writeWithSndfile (folder / name, sine, 22050, format);
        auto audio = read (name);
        ASSERT_TRUE (audio.isObjectWithClassName ("AudioFile")) << name;
        // The rate comes through unchanged even from the lossy codecs.
        EXPECT_EQ (audio["sampleRate"].getFloat64(), 22050.0) << name;

        // Lossy: the length may grow by the codec's padding; the tone is kept.
        auto decoded = framesOf (audio);
        ASSERT_EQ (decoded.size(), 2u) << name;
        // Lossy decoders may add up to 4096 frames of padding, but must never return fewer frames
        // than were written.
        EXPECT_GE (decoded[0].size(), 22050u) << name;
        EXPECT_LE (decoded[0].size(), 22050u + 4096u) << name;

        double energy = 0;

        for (size_t f = 0; f < 22050; ++f)
            energy += decoded[0][f] * decoded[0][f];

        // The RMS of a sine with peak 0.5 is 0.5 / √2, about 0.354; over the first 22050 frames it
        // must land within 0.05 of that, which shows the tone survived the codec.
        EXPECT_NEAR (std::sqrt (energy / 22050), 0.5 / std::sqrt (2.0), 0.05) << name;
    }
}

//==============================================================================
TEST (MP3Detection, OnlyATagOrTwoConsecutiveFramesCount)
{
    // MPEG 1 layer III, 128 kbit/s, 44100 Hz, no padding: 417-byte frames.
    const std::string frameHeader ("\xff\xfb\x90\x00", 4);
    // A 4-byte header plus 413 bytes gives the 417-byte frame the comment names, so a header
    // placed directly after it starts a valid second frame.
    auto frame = frameHeader + std::string (413, '\0');
    auto bytes = [] (const std::string& s) { return std::vector<uint8_t> (s.begin(), s.end()); };

    struct Case { std::string data; bool mp3; const char* what; };

    // A lone frame header is not enough: the data counts as MP3 only with a well-formed ID3v2 tag
    // or two frames back to back from byte zero, the second at exactly the first's length and of
    // the same version; every other start, including another format's signature or no data at all,
    // is refused.
    const Case cases[] =
    {
        { frame + frame, true, "two frames" },
        { std::string ("ID3\x04\x00\x00\x00\x00\x01\x00", 10) + "rest", true, "an ID3v2 tag" },
        { std::string ("ID3\xff\x00\x00\x00\x00\x01\x00", 10), false, "a tag with an impossible version" },
        { std::string ("ID3\x04\x00\x00\x80\x00\x01\x00", 10), false, "a tag with an impossible size" },
        { frame + std::string (10, 'x'), false, "one frame then other data" },
        { frame, false, "one frame only" },
        { frame.substr (0, 416) + frame, false, "second header one byte early" },
        { "x" + frame + frame, false, "frames not at the start" },
        { frame + std::string ("\xff\xf3\x90\x00", 4), false, "second frame of another version" },
        { std::string ("\xff\xfb\x00\x00", 4) + std::string (2000, '\0'), false, "free-format bit rate" },
        { std::string ("\xff\xfb\xf0\x00", 4) + std::string (2000, '\0'), false, "bad bit rate index" },
        { std::string ("\xff\xfb\x9c\x00", 4) + std::string (2000, '\0'), false, "reserved sample rate" },
        { std::string ("\xff\xeb\x90\x00", 4) + std::string (2000, '\0'), false, "reserved version" },
        { std::string ("\xff\xf9\x90\x00", 4) + std::string (2000, '\0'), false, "reserved layer" },
        { makeWav (makeRampChannels (2, 400), 48000, WavSamples::int16), false, "a WAV file" },
        { "fLaC" + std::string (500, '\0'), false, "a FLAC signature" },
        { "OggS" + std::string (500, '\0'), false, "an Ogg page" },
        { "", false, "nothing" },
    };

    for (auto& c : cases)
        EXPECT_EQ (trel::startsLikeMP3 (bytes (c.data)), c.mp3) << c.what;
}

TEST_F (PatchResources, DecodersTakeOnlyTheirOwnFormat)
{
    // The AIFF file is written only to show that a format beyond the four is refused.
    const auto stereo = makeRampChannels (2, 2000);
    writeWav ("w.wav", stereo, 48000);
    writeWithSndfile (folder / "f.flac", stereo, 48000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    writeWithSndfile (folder / "m.mp3", stereo, 48000, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
    writeWithSndfile (folder / "o.ogg", stereo, 48000, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    writeWithSndfile (folder / "a.aiff", stereo, 48000, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);

    using Format = trel::AudioStreamDecoder::Format;

    for (auto [name, format] : { std::pair { "w.wav", Format::wav }, std::pair { "f.flac", Format::flac },
                                 std::pair { "m.mp3", Format::mp3 }, std::pair { "o.ogg", Format::oggVorbis } })
    {
        // The decoder is given the manifest's stream for each name and must find the format
        // written into it.
        trel::AudioStreamDecoder decoder (manifest.openStream (name));
        ASSERT_TRUE (decoder.isOpen()) << name;
        EXPECT_EQ (decoder.getFormat(), format) << name;
    }

    // Formats outside the four are refused.
    EXPECT_TRUE (read ("a.aiff").isVoid());

    // MP3 frames that do not start the file are not taken for MP3.
    auto mp3 = readFile (folder / "m.mp3");
    // Four junk bytes before the frames make the file unreadable despite its ".mp3" name, so the
    // name alone does not choose the decoder.
    writeFile (folder / "shifted.mp3", "junk" + mp3);
    EXPECT_TRUE (read ("shifted.mp3").isVoid());
    EXPECT_FALSE (read ("m.mp3").isVoid());
}

TEST (AudioStreamDecoder, ReadsFromTheStreamsCurrentPositionAndTakesNoBadStream)
{
    auto wav = makeWav (makeRampChannels (1, 10), 8000, WavSamples::int16);
    // Six bytes of "prefix" come before the WAV; with the stream moved past them the decoder must
    // find the header at that position.
    auto stream = std::make_shared<std::istringstream> ("prefix" + wav);
    stream->seekg (6);

    trel::AudioStreamDecoder decoder (stream);
    ASSERT_TRUE (decoder.isOpen());
    EXPECT_EQ (decoder.getNumFrames(), 10u);
    EXPECT_EQ (decoder.getSampleRate(), 8000.0);

    std::vector<std::vector<float>> channels;
    ASSERT_TRUE (decoder.readAllFrames (channels));
    EXPECT_EQ (channels, makeRampChannels (1, 10));

    // A stream already in a failed state, or no stream at all, must leave the decoder closed.
    auto failed = std::make_shared<std::istringstream> (wav);
    failed->setstate (std::ios::failbit);
    EXPECT_FALSE (trel::AudioStreamDecoder (failed).isOpen());
    EXPECT_FALSE (trel::AudioStreamDecoder (nullptr).isOpen());
}

//==============================================================================
TEST_F (PatchResources, FileNameStringsAreReplacedByTheirAudio)
{
    const auto stereo = makeRampChannels (2, 20);
    writeWav ("room.wav", stereo, 48000);

    // Strings sit at every depth: at the top, inside an array and inside an object nested in an
    // array.
    auto value = kit::json::parse (R"({"a": "room.wav", "b": ["x", "room.wav", 3, {"c": "room.wav"}],
                                       "n": null, "t": true, "d": 2.5})");
    // Each string naming a readable file is replaced by the "AudioFile" value read with the given
    // annotation, here channel 0 only; all other values are copied as they are.
    auto replaced = trel::replaceFilenameStringsWithAudioData (manifest, value, annotation (R"({"sourceChannel": 0})"));

    // The expected value is read separately with the same annotation, so both must match exactly.
    auto left = read ("room.wav", R"({"sourceChannel": 0})");
    ASSERT_TRUE (replaced.isObject());
    EXPECT_EQ (replaced.getObjectClassName(), "");
    EXPECT_EQ (replaced["a"], left.getView());
    EXPECT_EQ (replaced["b"][0].getString(), "x");
    EXPECT_EQ (replaced["b"][1], left.getView());
    EXPECT_EQ (replaced["b"][2].getInt64(), 3);
    EXPECT_EQ (replaced["b"][3]["c"], left.getView());
    EXPECT_TRUE (replaced["n"].isVoid());
    EXPECT_TRUE (replaced["t"].getBool());
    EXPECT_EQ (replaced["d"].getFloat64(), 2.5);
    // Member order is kept: "d" stays fifth.
    EXPECT_EQ (replaced.getObjectMemberAt (4).name, "d");

    // Class names go, member order stays.
    auto classed = kit::value::createObject ("Thing");
    classed.addMember ("z", kit::value::createString ("room.wav"));
    classed.addMember ("y", kit::value::createFloat32 (1.0f));
    // An empty annotation reads all channels; the class name "Thing" is not kept in the copy.
    auto copy = trel::replaceFilenameStringsWithAudioData (manifest, classed, {});
    EXPECT_EQ (copy.getObjectClassName(), "");
    EXPECT_EQ (copy.getObjectMemberAt (0).name, "z");
    EXPECT_TRUE (copy["z"].isObjectWithClassName ("AudioFile"));
    EXPECT_EQ (copy["y"].getFloat32(), 1.0f);
}

TEST_F (PatchResources, ExternalVariablesResolveFromTheManifest)
{
    writeWav ("room.wav", makeRampChannels (2, 20), 48000);
    // "gain" appears twice on purpose, to show which duplicate wins.
    writeFile (folder / "p.trelvopatch", R"({
        "TrelvoVersion": 1, "ID": "com.test.ext", "name": "ext", "version": "1",
        "externals": { "ir": "room.wav", "gain": 0.5, "list": ["a.wav", 3], "gain": 0.75 }
    })");

    PatchManifest withExternals;
    withExternals.setManifestFile (folder / "p.trelvopatch");
    ASSERT_TRUE (withExternals.reload());

    auto resolve = withExternals.createExternalResolverFunction();
    // The manifest is overwritten right away, so every later call checks that the resolver still
    // works without it.
    withExternals = PatchManifest();   // the resolver does not depend on the manifest it came from

    // Each variable is declared float32, yet "gain" comes back as float64 below, so the resolver
    // does not convert to the declared type.
    auto variable = [] (std::string name, const char* annotationJSON = "null")
    {
        return trel::ExternalVariable { std::move (name), kit::value::Type::createFloat32(), annotation (annotationJSON) };
    };

    auto ir = resolve (variable ("ir", R"({"sourceChannel": 1})"));
    ASSERT_TRUE (ir.isObjectWithClassName ("AudioFile"));
    // sourceChannel 1 from the annotation leaves one sample in each frame.
    EXPECT_EQ (ir["frames"][0].size(), 1u);

    EXPECT_EQ (resolve (variable ("gain")).getFloat64(), 0.75);   // the later member wins

    auto list = resolve (variable ("list"));
    ASSERT_TRUE (list.isArray());
    EXPECT_EQ (list[0].getString(), "a.wav");                      // no such file: the string stays
    EXPECT_EQ (list[1].getInt64(), 3);

    // Names are matched exactly: an unknown name or a different case gives void.
    EXPECT_TRUE (resolve (variable ("missing")).isVoid());
    EXPECT_TRUE (resolve (variable ("IR")).isVoid());

    // A default manifest has no externals, so its resolver gives void.
    EXPECT_TRUE (PatchManifest().createExternalResolverFunction() (variable ("ir")).isVoid());
}

//==============================================================================
TEST (PageLibraryAssets, TheTenAssetsAreThePageLibrarysFiles)
{
    // The ten assets must be these files of the source tree, in this order; the script lookup test
    // reaches two of them by index.
    const fs::path library = fs::path (VELTANE_SOURCE_DIR) / "plugin/web/trel_api";
    const char* names[] = { "trel-audio-worklet-helper.js", "trel-event-listener-list.js", "trel-generic-patch-view.js",
                            "trel-midi-helpers.js", "trel-parameter-controls.js", "trel-patch-connection.js",
                            "trel-patch-view.js", "trel-piano-keyboard.js", "trel-server-session.js",
                            "assets/trelvo-logo.svg" };

    // The count is checked first, so the indexing below stays in range.
    ASSERT_EQ (trel::EmbeddedWebAssets::files.size(), std::size (names));

    for (size_t i = 0; i < std::size (names); ++i)
    {
        EXPECT_EQ (trel::EmbeddedWebAssets::files[i].name, names[i]);
        EXPECT_FALSE (trel::EmbeddedWebAssets::files[i].content.empty()) << names[i];
        EXPECT_EQ (trel::EmbeddedWebAssets::files[i].content, readFile (library / names[i])) << names[i];
    }
}

TEST_F (PatchResources, ScriptLookupPrefersPatchFilesThenTheLibrary)
{
    // Index 6 is trel-patch-view.js in the order checked above.
    const auto builtIn = std::string (trel::EmbeddedWebAssets::files[6].content);   // trel-patch-view.js

    // Without a manifest, a "trel_api/" path maps to the compiled-in asset whatever slashes lead
    // or repeat.
    EXPECT_EQ (trel::readJavascriptResource ("/trel_api/trel-patch-view.js", nullptr), builtIn);
    EXPECT_EQ (trel::readJavascriptResource ("trel_api//trel-patch-view.js", nullptr), builtIn);
    EXPECT_EQ (trel::readJavascriptResource ("/trel_api/assets/trelvo-logo.svg", nullptr),
               std::string (trel::EmbeddedWebAssets::files[9].content));

    // A manifest that has no such file still falls back on the compiled-in asset.
    EXPECT_EQ (trel::readJavascriptResource ("/trel_api/trel-patch-view.js", &manifest), builtIn);

    writeFile (folder / "trel_api" / "trel-patch-view.js", "patched");
    writeFile (folder / "ui" / "view.js", "view");
    // A patch file at the same path overrides the library's one, and any other path is read from
    // the patch folder after its extra slashes are collapsed.
    EXPECT_EQ (trel::readJavascriptResource ("/trel_api/trel-patch-view.js", &manifest), "patched");
    EXPECT_EQ (trel::readJavascriptResource ("//ui///view.js", &manifest), "view");
    EXPECT_EQ (trel::readJavascriptResource ("/trel_api/trel-patch-view.js", nullptr), builtIn);

    writeFile (root.path / "secret.js", "secret");

    // Each of these gives no value: an unknown library name, a name in the wrong case, a library
    // file asked for outside "trel_api", a missing patch file, a path that climbs out of the
    // folder, and the bare root.
    for (auto path : { "/trel_api/nothing.js", "/trel_api/TREL-PATCH-VIEW.JS", "/trel-patch-view.js",
                       "/trel_api/trel-version.js", "/ui/missing.js", "/../secret.js", "/trel_api/../../secret.js", "/" })
        EXPECT_FALSE (trel::readJavascriptResource (path, &manifest).has_value()) << path;
}
