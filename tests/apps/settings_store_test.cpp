// The settings store of veltane-standalone, without the application: which
// processor states it reads, and how it writes the settings file (whole, by a
// rename, never over a file that is not a regular file or that the user made
// read-only). The application's own use of it is in gui/standalone_smoke_test.

#include "apps/standalone/settings_store.h"
#include "plugin/support/plugin_fixture.h"
#include "common/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

using namespace plugin_test;

namespace
{
    namespace fs = std::filesystem;

    std::string readFile (const fs::path& file)
    {
        std::ifstream in (file, std::ios::binary);
        return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
    }

    juce::String stateText (const juce::ValueTree& tree)
    {
        juce::MemoryOutputStream out;
        tree.writeToStream (out);
        return out.getMemoryBlock().toBase64Encoding();
    }
}

struct SettingsStoreTest : ProcessorTest {};

TEST_F (SettingsStoreTest, ReadsOnlyProcessorStatesOfThisApplication)
{
    auto processor = createProcessor();
    ASSERT_NE (processor, nullptr);
    juce::MemoryBlock state;
    processor->getStateInformation (state);
    const auto saved = state.toBase64Encoding();

    juce::MemoryBlock random (300);
    for (size_t i = 0; i < random.getSize(); ++i)
        random[i] = (char) juce::Random::getSystemRandom().nextInt (256);

    const struct { const char* name; juce::String text; bool readable; } cases[] = {
        { "no state", "", true },
        { "the state of a processor", saved, true },
        { "not in JUCE's text form", "not base64 at all!", false },
        { "no count", saved.fromFirstOccurrenceOf (".", true, false), false },
        { "random bytes", random.toBase64Encoding(), false },
        { "a tree of another type", stateText (juce::ValueTree ("Other")), false },
        { "a count the characters do not carry", "2000000000.ABCD", false },
        { "a character too many", saved + "A", false },
        { "a character outside JUCE's alphabet", saved.replaceSection (saved.indexOfChar ('.') + 3, 1, "/"), false },
    };

    for (auto& c : cases)
        EXPECT_EQ (veltane::isReadableProcessorState (c.text), c.readable) << c.name;
}

TEST_F (SettingsStoreTest, WritesTheWholeFileByARenameAndNeverOverAFileItMustNotReplace)
{
    veltane::test::TempFolder folder ("veltane-settings");
    ASSERT_FALSE (folder.path.empty());
    const auto file = folder.path / ".config" / "Veltane.settings";

    juce::PropertiesFile::Options options;
    options.doNotSave = true;
    options.millisecondsBeforeSaving = -1;
    juce::PropertiesFile settings (juce::File (file.string()), options);
    settings.setValue ("windowX", 282);
    settings.setValue ("audioSetup", juce::parseXML ("<DEVICESETUP deviceType=\"ALSA\"/>").get());

    veltane::SettingsStore store (juce::File (file.string()));

    // The folder is made; JUCE reads back what was written.
    ASSERT_TRUE (store.save (settings));
    {
        const juce::PropertiesFile readBack (juce::File (file.string()), options);
        EXPECT_TRUE (readBack.isValidFile());
        EXPECT_EQ (readBack.getIntValue ("windowX"), 282);
        ASSERT_NE (readBack.getXmlValue ("audioSetup"), nullptr);
        EXPECT_EQ (readBack.getXmlValue ("audioSetup")->getStringAttribute ("deviceType"), "ALSA");
    }

    // Each write is a new file renamed over the old one, keeping its mode,
    // and leaves nothing else in the folder.
    fs::permissions (file, fs::perms::owner_read | fs::perms::owner_write);
    struct stat before {}, after {};
    ASSERT_EQ (::stat (file.c_str(), &before), 0);
    settings.setValue ("windowX", 300);
    ASSERT_TRUE (store.save (settings));
    ASSERT_EQ (::stat (file.c_str(), &after), 0);
    EXPECT_NE (after.st_ino, before.st_ino);
    EXPECT_EQ (after.st_mode & 07777, 0600u);
    EXPECT_NE (readFile (file).find ("name=\"windowX\" val=\"300\""), std::string::npos);
    EXPECT_EQ (std::distance (fs::directory_iterator (file.parent_path()), fs::directory_iterator()), 1);

    // Read-only: left as it is, also for root.
    fs::permissions (file, fs::perms::owner_read | fs::perms::group_read);
    const auto readOnly = readFile (file);
    settings.setValue ("windowX", 400);
    EXPECT_FALSE (store.save (settings));
    EXPECT_EQ (readFile (file), readOnly);
    EXPECT_EQ (fs::status (file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::group_read);

    // A directory at the path.
    fs::remove (file);
    fs::create_directory (file);
    EXPECT_FALSE (store.save (settings));
    EXPECT_TRUE (fs::is_directory (file));
    EXPECT_EQ (std::distance (fs::directory_iterator (file.parent_path()), fs::directory_iterator()), 1);
}

// One owner per settings file: the first store that claims it. Another store
// of the same file (also named by another path) does not own it and never
// writes it; a store of another file owns its own; the claim goes with its
// owner (the kernel drops it with the process, however it ends).
TEST_F (SettingsStoreTest, OneProcessAtATimeOwnsTheFileAndOnlyTheOwnerWritesIt)
{
    veltane::test::TempFolder folder ("veltane-settings-owner");
    ASSERT_FALSE (folder.path.empty());
    fs::create_directories (folder.path / ".config");
    const auto file = folder.path / ".config" / "Veltane.settings";
    const auto sameFile = folder.path / ".config" / ".." / ".config" / "Veltane.settings";

    juce::PropertiesFile::Options options;
    options.doNotSave = true;
    options.millisecondsBeforeSaving = -1;
    juce::PropertiesFile settings (juce::File (file.string()), options);
    settings.setValue ("windowX", 282);

    auto first = std::make_unique<veltane::SettingsStore> (juce::File (file.string()));
    ASSERT_TRUE (first->claimOwnership());
    EXPECT_TRUE (first->claimOwnership());
    ASSERT_TRUE (first->save (settings));
    const auto written = readFile (file);

    veltane::SettingsStore second (juce::File (sameFile.string()));
    EXPECT_FALSE (second.claimOwnership());
    EXPECT_FALSE (second.ownsFile());
    settings.setValue ("windowX", 123);
    EXPECT_FALSE (second.save (settings));
    EXPECT_EQ (readFile (file), written);

    veltane::SettingsStore other (juce::File ((folder.path / ".config" / "Other.settings").string()));
    EXPECT_TRUE (other.claimOwnership());

    // Its owner gone, the file is free to claim again.
    first.reset();
    veltane::SettingsStore third (juce::File (file.string()));
    EXPECT_TRUE (third.claimOwnership());
}

