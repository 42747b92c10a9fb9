// The settings store of veltane-standalone, without the application: which
// processor states it reads, and how it writes the settings file (whole, by a
// rename, never over a file that is not a regular file or that the user made
// read-only). The application's own use of it is in gui/standalone_smoke_test.

#include "apps/standalone/settings_document_shape.h"
#include "apps/standalone/settings_store.h"
#include "plugin/support/plugin_fixture.h"
#include "common/temp_folder.h"
#include "apps/settings_documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include <sys/stat.h>

using namespace plugin_test;
using veltane::test::nested;
using veltane::test::repeated;
using veltane::test::withAttributes;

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


// A settings file that is a symbolic link (as dotfile managers keep it) stays
// one: each save replaces the file it leads to, by a rename as always, and
// leaves nothing beside either. Also a link to a link, and a link whose file
// is not there yet.
TEST_F (SettingsStoreTest, WritesThroughASymbolicLinkAndTheLinkStays)
{
    veltane::test::TempFolder folder ("veltane-settings-link");
    ASSERT_FALSE (folder.path.empty());
    const auto config = folder.path / ".config";
    const auto dotfiles = folder.path / "dotfiles";
    const auto file = config / "Veltane.settings";

    struct Case
    {
        const char* name;
        fs::path link;                    // what the settings file's link holds
        fs::path real;                    // the file that must be written
        fs::path middle = {};             // a second link on the way, holding `real`
        bool exists = true;
    };

    const Case cases[] = {
        { "a relative link", "../dotfiles/Veltane.settings", dotfiles / "Veltane.settings" },
        { "an absolute link", dotfiles / "settings.xml", dotfiles / "settings.xml" },
        { "a link to a link", "../dotfiles/middle", dotfiles / "real", dotfiles / "real" },
        { "a link to a file not there yet", "../dotfiles/new.settings", dotfiles / "new.settings", {}, false },
    };

    juce::PropertiesFile::Options options;
    options.doNotSave = true;
    options.millisecondsBeforeSaving = -1;
    juce::PropertiesFile settings (juce::File(), options);

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        fs::remove_all (config);
        fs::remove_all (dotfiles);
        fs::create_directories (config);
        fs::create_directories (dotfiles);

        if (c.exists)
            std::ofstream (c.real) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES/>\n";

        if (! c.middle.empty())
            fs::create_symlink ("real", dotfiles / "middle");

        fs::create_symlink (c.link, file);

        veltane::SettingsStore store (juce::File (file.string()));
        ASSERT_TRUE (store.claimOwnership());

        for (int value : { 282, 300 })
        {
            settings.setValue ("windowX", value);
            ASSERT_TRUE (store.save (settings));

            EXPECT_TRUE (fs::is_symlink (file));
            EXPECT_EQ (fs::read_symlink (file), c.link);

            if (! c.middle.empty())
                EXPECT_TRUE (fs::is_symlink (dotfiles / "middle"));

            EXPECT_FALSE (fs::is_symlink (c.real));
            EXPECT_NE (readFile (c.real).find ("name=\"windowX\" val=\"" + std::to_string (value) + "\""), std::string::npos)
                << readFile (c.real);
        }

        // Nothing else: no temporary file, no second settings file.
        std::vector<std::string> names;
        for (auto& entry : fs::directory_iterator (dotfiles))
            names.push_back (entry.path().filename().string());
        for (auto& entry : fs::directory_iterator (config))
            names.push_back (entry.path().filename().string());
        std::sort (names.begin(), names.end());
        std::vector<std::string> expected { "Veltane.settings", "Veltane.settings.lock", c.real.filename().string() };
        if (! c.middle.empty())
            expected.push_back ("middle");
        std::sort (expected.begin(), expected.end());
        EXPECT_EQ (names, expected);
    }
}

// Where the lock cannot be taken at all, the store owns the file without a
// guard, says why, and saves as a single instance would. A lock file that may
// only be read still takes the lock.
TEST_F (SettingsStoreTest, ALockThatCannotBeTakenLeavesTheFileUnguardedButOwned)
{
    veltane::test::TempFolder folder ("veltane-settings-lock");
    ASSERT_FALSE (folder.path.empty());
    const auto config = folder.path / ".config";
    const auto file = config / "Veltane.settings";
    const auto lock = config / "Veltane.settings.lock";

    struct Case
    {
        const char* name;
        std::function<void()> prepare;
        bool guarded;
        const char* reason = "";
    };

    const Case cases[] = {
        { "a directory at the lock's path", [&] { fs::create_directory (lock); }, false, "directory" },
        { "a dangling link at the lock's path", [&] { fs::create_symlink ("nowhere", lock); }, false, "symbolic link" },
        { "a link to a file at the lock's path", [&] { std::ofstream (config / "elsewhere"); fs::create_symlink ("elsewhere", lock); },
          false, "symbolic link" },
        { "a lock file that may only be read", [&] { std::ofstream { lock }; fs::permissions (lock, fs::perms::owner_read); }, true },
    };

    juce::PropertiesFile::Options options;
    options.doNotSave = true;
    options.millisecondsBeforeSaving = -1;
    juce::PropertiesFile settings (juce::File(), options);
    settings.setValue ("windowX", 282);

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        fs::remove_all (config);
        fs::create_directories (config);
        c.prepare();

        veltane::SettingsStore store (juce::File (file.string()));
        EXPECT_TRUE (store.claimOwnership());
        EXPECT_TRUE (store.ownsFile());
        EXPECT_EQ (store.isGuarded(), c.guarded);
        EXPECT_NE (store.getLockFailure().indexOfIgnoreCase (c.reason), -1) << store.getLockFailure();
        EXPECT_TRUE (store.save (settings));
        EXPECT_NE (readFile (file).find ("name=\"windowX\" val=\"282\""), std::string::npos);

        // Guarded, a second store is kept off the file.
        veltane::SettingsStore second (juce::File (file.string()));
        EXPECT_EQ (second.claimOwnership(), ! c.guarded);
    }
}

// What the store reads before anything else does: JUCE's settings as JUCE
// reads them, less what it refuses. A refused file is kept once and replaced
// at once by what could be read, so a second start reads it without a word;
// nothing in it is decoded in a way that asks for more memory than its size.
TEST_F (SettingsStoreTest, LoadsWhatItReadsAndReplacesARefusedFileAtOnce)
{
    veltane::test::TempFolder folder ("veltane-settings-load");
    ASSERT_FALSE (folder.path.empty());
    const auto config = folder.path / ".config";
    const auto file = config / "Veltane.settings";

    auto processor = createProcessor();
    ASSERT_NE (processor, nullptr);
    juce::MemoryBlock state;
    processor->getStateInformation (state);
    const auto saved = state.toBase64Encoding();
    const auto characters = saved.fromFirstOccurrenceOf (".", true, false);

    auto settingsFile = [] (const juce::String& filterState, const juce::String& before = {})
    {
        return (before.isNotEmpty() ? before : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")
               + "<PROPERTIES>\n  <VALUE name=\"filterState\" val=\"" + filterState + "\"/>\n"
               + "  <VALUE name=\"audioSetup\">\n    <DEVICESETUP deviceType=\"ALSA\"/>\n  </VALUE>\n"
               + "  <VALUE name=\"windowX\" val=\"282\"/>\n</PROPERTIES>\n";
    };

    // Entities within entities: ten bytes become a hundred, a thousand...
    juce::String laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE PROPERTIES [\n  <!ENTITY a0 \"laugh\">\n";
    for (int i = 1; i < 12; ++i)
        laughs << "  <!ENTITY a" << i << " \"" << juce::String::repeatedString ("&a" + juce::String (i - 1) + ";", 10) << "\">\n";
    laughs << "]>\n";

    struct Case
    {
        const char* name;
        juce::String content;
        bool refused;
        bool keepsTheRest = true;   // what else the file holds is read
    };

    const Case cases[] = {
        { "the settings of this application", settingsFile (saved), false },
        { "a count of 3000000000 in front of the dot", settingsFile ("3000000000.TIWYrY2a"), true },
        { "a count of 999999999 in front of a whole state", settingsFile ("999999999" + characters), true },
        { "a state that is not in JUCE's text form", settingsFile ("not base64 at all!"), true },
        { "a document type whose entities expand", settingsFile (saved, laughs), true, false },
        { "a document type that names a file", settingsFile (saved, "<?xml version=\"1.0\"?>\n<!DOCTYPE PROPERTIES SYSTEM \"/dev/zero\">\n"),
          true, false },
        { "JUCE's compressed form", juce::String ("CROP") + juce::String::repeatedString ("x", 100), true, false },
    };

    juce::PropertiesFile::Options options;
    options.applicationName = "Veltane";

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        fs::remove_all (config);
        fs::create_directories (config);
        std::ofstream (file, std::ios::binary) << c.content.toStdString();

        for (int start = 0; start < 2; ++start)
        {
            SCOPED_TRACE (start == 0 ? "first start" : "second start");

            veltane::SettingsStore store (juce::File (file.string()));
            ASSERT_TRUE (store.claimOwnership());
            const auto settings = store.load (options);
            ASSERT_NE (settings, nullptr);

            EXPECT_EQ (settings->containsKey ("filterState"), ! c.refused);
            EXPECT_EQ (settings->getIntValue ("windowX"), c.keepsTheRest ? 282 : 0);

            if (c.keepsTheRest)
            {
                const auto setup = settings->getXmlValue ("audioSetup");
                ASSERT_NE (setup, nullptr);
                EXPECT_EQ (setup->getStringAttribute ("deviceType"), "ALSA");
            }

            // It writes nothing of its own, and reads no other file.
            EXPECT_EQ (settings->getFile(), juce::File());
            EXPECT_FALSE (settings->save());

            // One copy, of the first file; the file itself holds what was read.
            const auto copy = config / "Veltane.settings.unreadable";
            EXPECT_EQ (fs::exists (copy), c.refused);
            if (c.refused)
                EXPECT_EQ (readFile (copy), c.content.toStdString());
            EXPECT_FALSE (fs::exists (config / "Veltane.settings.unreadable.2"));

            if (c.refused)
                EXPECT_EQ (readFile (file).find ("filterState"), std::string::npos) << readFile (file);
        }
    }
}

// A save cut short (a kill between the temporary file's making and its
// rename) leaves that file behind; the owner removes it as it starts, with
// proof that a save of ours made it: the name saves give their temporary
// files, this user's regular file, and the opening of every save or a part of
// it (nothing, when the save was cut off as it began). Nothing else goes: not
// a copy the user made of the settings beside them, whatever its name, nor a
// file of a leftover's name with other bytes. Where no lock guards the file,
// a second instance may be saving: only leftovers not written for minutes go.
TEST_F (SettingsStoreTest, RemovesOnlyWhatACutOffSaveOfOursLeft)
{
    veltane::test::TempFolder folder ("veltane-settings-stale");
    ASSERT_FALSE (folder.path.empty());
    const auto config = folder.path / ".config";
    const auto file = config / "Veltane.settings";

    juce::PropertiesFile::Options options;
    options.applicationName = "Veltane";
    options.doNotSave = true;
    options.millisecondsBeforeSaving = -1;

    // What a save writes, and so how each begins.
    std::string whole;
    {
        juce::PropertiesFile settings (juce::File(), options);
        settings.setValue ("windowX", 282);
        veltane::SettingsStore writer (juce::File ((folder.path / "written.settings").string()));
        ASSERT_TRUE (writer.save (settings));
        whole = readFile (folder.path / "written.settings");
        fs::remove (folder.path / "written.settings");
    }
    const auto opening = whole.substr (0, whole.find ("<PROPERTIES") + 11);

    const std::vector<std::pair<std::string, std::string>> left {
        { ".Veltane.settings.veltane-save-a1B2c3", whole },
        { ".Veltane.settings.veltane-save-ZZZZZZ", opening + ">\n  <VALUE na" },
        { ".Veltane.settings.veltane-save-k3Jx9Q", opening.substr (0, 20) },
        { ".Veltane.settings.veltane-save-000000", "" },
    };
    const std::vector<std::pair<std::string, std::string>> kept {
        { ".Veltane.settings.backup", whole },
        { ".Veltane.settings.old123", whole },
        { ".Veltane.settings.a1B2c3", opening.substr (0, 20) },
        { ".Veltane.settings.veltane-save-a1B2c", whole },
        { ".Veltane.settings.veltane-save-a-B2c3", whole },
        { ".Veltane.settings.veltane-save-mine12", "the user's own" },
        { ".Veltane.settings.veltane-save-xml123", opening.substr (0, 20) + "something else" },
        { ".Other.settings.veltane-save-a1B2c3", whole },
        { "Veltane.settings.veltane-save-a1B2c3", whole },
    };

    auto names = [&]
    {
        std::vector<std::string> found;
        for (auto& entry : fs::directory_iterator (config))
            found.push_back (entry.path().filename().string());
        std::sort (found.begin(), found.end());
        return found;
    };

    auto prepare = [&]
    {
        fs::remove_all (config);
        fs::create_directories (config);
        std::ofstream (file) << whole;

        for (auto& [name, content] : left)
            std::ofstream (config / name, std::ios::binary) << content;
        for (auto& [name, content] : kept)
            std::ofstream (config / name, std::ios::binary) << content;

        fs::create_directory (config / ".Veltane.settings.veltane-save-dir123");
        fs::create_symlink ("Veltane.settings", config / ".Veltane.settings.veltane-save-link12");
    };

    std::vector<std::string> expected;
    for (auto& [name, content] : kept)
        expected.push_back (name);
    expected.insert (expected.end(), { ".Veltane.settings.veltane-save-dir123", ".Veltane.settings.veltane-save-link12",
                                       "Veltane.settings", "Veltane.settings.lock" });
    std::sort (expected.begin(), expected.end());

    {
        SCOPED_TRACE ("guarded");
        prepare();

        // Not by an instance that does not own the file.
        veltane::SettingsStore owner (juce::File (file.string()));
        ASSERT_TRUE (owner.claimOwnership());
        veltane::SettingsStore other (juce::File (file.string()));
        ASSERT_FALSE (other.claimOwnership());
        const auto before = names();
        other.load (options);
        EXPECT_EQ (names(), before);

        owner.load (options);
        EXPECT_EQ (names(), expected);
    }

    {
        SCOPED_TRACE ("unguarded");
        prepare();
        fs::create_directory (config / "Veltane.settings.lock");

        // Those written a moment ago may be a second instance's save.
        const auto fresh = names();
        {
            veltane::SettingsStore store (juce::File (file.string()));
            ASSERT_TRUE (store.claimOwnership());
            ASSERT_FALSE (store.isGuarded());
            store.load (options);
        }
        EXPECT_EQ (names(), fresh);

        // Older than that, they go, as in the guarded case.
        const auto old = fs::file_time_type::clock::now() - veltane::SettingsStore::unguardedLeftoverAge - std::chrono::minutes (1);
        for (auto& entry : fs::directory_iterator (config))
            if (! entry.is_symlink())
                fs::last_write_time (entry.path(), old);

        veltane::SettingsStore store (juce::File (file.string()));
        ASSERT_TRUE (store.claimOwnership());
        store.load (options);
        EXPECT_EQ (names(), expected);
    }
}

namespace
{
    /// A settings file whose one setting "audioSetup" holds `inner` as its
    /// element, after a setting the file keeps ("windowX").
    std::string settingsHolding (const std::string& inner)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n  <VALUE name=\"windowX\" val=\"282\"/>\n"
               "  <VALUE name=\"audioSetup\">\n" + inner + "\n  </VALUE>\n</PROPERTIES>\n";
    }

    /// `count` elements of one name, each with its own attribute names.
    std::string withNames (size_t count)
    {
        std::string text = "<DEVICESETUP>";

        for (size_t i = 0; i < count; ++i)
            text += "<MIDIINPUT n" + std::to_string (i) + "=\"1\"/>";

        return text + "</DEVICESETUP>";
    }

    /// `count` settings, "windowX" the first of them.
    std::string manySettings (size_t count)
    {
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n  <VALUE name=\"windowX\" val=\"282\"/>\n";

        for (size_t i = 1; i < count; ++i)
            text += "  <VALUE name=\"key" + std::to_string (i) + "\" val=\"" + std::to_string (i) + "\"/>\n";

        return text + "</PROPERTIES>\n";
    }

}

// JUCE's XML reader is recursive and does some of its work in time that grows
// with the square of what it reads: a settings file that it could not read
// within its stack and in time in proportion to its size is refused before it
// sees it, and nothing of it is read. What our saves write, and documents
// well beyond it, are read as JUCE reads them. (On a reader without the check,
// the deep cases end the process on its stack and the wide ones take minutes.)
TEST_F (SettingsStoreTest, RefusesDocumentsJucesReaderCannotReadInTimeOrWithinItsStack)
{
    namespace doc = veltane::settings_document;

    // What a save of ours writes, the audio set-up with its MIDI inputs (the
    // deepest of them), and a path whose characters are written as references.
    juce::PropertiesFile::Options options;
    options.doNotSave = true;
    options.millisecondsBeforeSaving = -1;
    juce::PropertiesFile ours (juce::File(), options);
    const auto path = juce::String::fromUTF8 ("/home/\xc3\xa9l\xc3\xa8ve/Sessions & \"takes\"/\xe3\x83\x86\xe3\x83\xbc\xe3\x83\x97 <1>.state");
    ours.setValue ("lastStateFile", path);
    ours.setValue ("windowX", 282);
    ours.setValue ("audioSetup", juce::parseXML ("<DEVICESETUP deviceType=\"ALSA\" audioOutputDeviceName=\"Out &amp; more\">"
                                                 "<MIDIINPUT name=\"Keys\" identifier=\"hw:1,0,0\"/><MIDIINPUT name=\"Pads\" identifier=\"hw:2,0,0\"/>"
                                                 "</DEVICESETUP>").get());
    veltane::test::TempFolder folder ("veltane-settings-shape");
    ASSERT_FALSE (folder.path.empty());
    const auto file = folder.path / "Veltane.settings";
    veltane::SettingsStore store (juce::File (file.string()));
    ASSERT_TRUE (store.save (ours));
    const auto saved = readFile (file);

    // As deep as allowed: the settings element, a setting and 14 inside it.
    const auto deepest = nested ((size_t) doc::maxDepth - 2);

    struct Case
    {
        const char* name;
        std::string content;
        const char* reason;   // a part of why it is refused; empty when read
    };

    const Case cases[] = {
        { "a save of ours", saved, "" },
        { "nested as deep as allowed", settingsHolding (deepest), "" },
        { "as many attributes on one element as allowed", settingsHolding (withAttributes (doc::maxAttributesPerElement, doc::maxAttributesPerElement)), "" },
        { "as many settings as allowed", manySettings (doc::maxSettings), "" },
        { "2,000 MIDI inputs in the audio set-up",
          settingsHolding ("<DEVICESETUP>" + repeated ("<MIDIINPUT name=\"x\"/>", 2000) + "</DEVICESETUP>"), "" },
        { "a long value of references", settingsHolding ("<a v=\"" + repeated ("&#233;", 2000) + "\"/>"), "" },
        { "a byte that is not UTF-8, read as JUCE reads such text", settingsHolding ("<a v=\"\xe0\"/>"), "" },
        { "UTF-16", "\xff\xfe" + [] { std::string wide; for (char c : manySettings (2)) wide += std::string { c, 0 }; return wide; }(), "" },
        { "UTF-16 with a lone surrogate",
          "\xff\xfe" + [] { std::string wide; for (char c : settingsHolding ("<a v=\"@\"/>")) wide += c == '@' ? std::string ("\x00\xd8", 2) : std::string { c, 0 }; return wide; }(),
          "settings file" },

        { "one level deeper", settingsHolding (nested ((size_t) doc::maxDepth - 1)), "nest" },
        { "100,000 nested elements inside one setting", settingsHolding (nested (100000)), "nest" },
        { "1,000,000 nested elements, unclosed", settingsHolding (nested (1000000, false)), "nest" },
        { "20,000 nested levels", settingsHolding (nested (20000)), "nest" },
        { "200,000 distinct attribute names on one element", settingsHolding (withAttributes (200000, 200000)), "attributes" },
        { "200,000 attributes of one name on one element", settingsHolding (withAttributes (200000, 1)), "attributes" },
        { "an attribute too many", settingsHolding (withAttributes (doc::maxAttributesPerElement + 1, doc::maxAttributesPerElement + 1)), "attributes" },
        { "200,000 names over as many elements", settingsHolding (withNames (200000)), "names" },
        { "200,000 settings", manySettings (200000), "settings" },
        { "70,000 elements inside one setting",
          settingsHolding ("<DEVICESETUP>" + repeated ("<MIDIINPUT name=\"x\"/>", 70000) + "</DEVICESETUP>"), "elements" },
        { "a value of 1,000,000 references", settingsHolding ("<a v=\"" + repeated ("&amp;", 1000000) + "\"/>"), "references" },
        { "a reference JUCE reads as elements", settingsHolding ("<a>&" + nested (100000, false) + ";</a>"), "settings file" },
        { "a reference to a name", settingsHolding ("<a v=\"&x;\"/>"), "settings file" },
        { "a document type", "<!DOCTYPE PROPERTIES>\n" + saved.substr (saved.find ("<PROPERTIES>")), "document type" },
        { "100,000 nested elements in a setting's text, which is read as XML",
          manySettings (1).replace (manySettings (1).find ("</PROPERTIES>"), 0, "  <VALUE name=\"audioSetup\" val=\"" + nested (100000) + "\"/>\n"),
          "nest" },
        { "200,000 characters beyond ASCII in a setting, each a reference once written again",
          settingsHolding ("<DEVICESETUP name=\"" + repeated ("\xc3\xa9", 200000) + "\"/>"), "references" },
        { "a NUL byte", settingsHolding (std::string ("<a v=\"1\0\"/>", 11)), "settings file" },
        { "an unclosed attribute value", settingsHolding ("<a v=\"1/>"), "settings file" },
        { "an unclosed comment", settingsHolding ("<!-- <a/>"), "settings file" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::PropertiesFile settings (juce::File(), options);
        const auto why = veltane::readSettingsText (juce::String::createStringFromData (c.content.data(), (int) c.content.size()), settings);

        if (*c.reason == 0)
        {
            EXPECT_TRUE (why.isEmpty()) << why;
            EXPECT_EQ (settings.getIntValue ("windowX"), 282);
        }
        else
        {
            EXPECT_NE (why.indexOf (c.reason), -1) << why;
            EXPECT_TRUE (settings.getAllProperties().getAllKeys().isEmpty());
        }
    }

    // What a save of ours wrote reads back as it was.
    juce::PropertiesFile readBack (juce::File(), options);
    ASSERT_TRUE (veltane::readSettingsText (juce::String::fromUTF8 (saved.data(), (int) saved.size()), readBack).isEmpty());
    EXPECT_EQ (readBack.getValue ("lastStateFile"), juce::String (path));
    ASSERT_NE (readBack.getXmlValue ("audioSetup"), nullptr);
    EXPECT_EQ (readBack.getXmlValue ("audioSetup")->getNumChildElements(), 2);
    EXPECT_EQ (readBack.getXmlValue ("audioSetup")->getStringAttribute ("audioOutputDeviceName"), "Out & more");
}
