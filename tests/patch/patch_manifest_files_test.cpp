// The manifest's file functions: over a folder on disk, and over a table of
// files compiled into the program.

#include "patch/patch_manifest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using trel::PatchManifest;

void writeFile (const fs::path& path, const std::string& content)
{
    fs::create_directories (path.parent_path());
    std::ofstream out (path, std::ios::binary);
    out << content;
}

/// A temporary tree: <root>/outside.txt next to the patch folder <root>/patch.
class PatchFolder : public ::testing::Test
{
protected:
    // root holds the whole temporary tree and is what TearDown removes; folder is its patch
    // subfolder, the only place the manifest's reader functions are pointed at.
    fs::path root, folder;
    // Bound to folder in SetUp; tests read the tree through this manifest's functions rather than
    // touching the disk themselves.
    PatchManifest manifest;

    // The process id plus a random number give each run its own root, so runs side by side don't
    // share a tree. outside.txt sits one level above the folder, so the refusal tests have a real
    // file to reach for.
    void SetUp() override
    {
        std::random_device seed;
        root = fs::temp_directory_path() / ("veltane-manifest-" + std::to_string (::getpid()) + "-" + std::to_string (seed()));
        folder = root / "patch";
        fs::create_directories (folder / "ui");
        writeFile (root / "outside.txt", "secret");
        writeFile (folder / "ui" / "view.js", "export default 1;");
        writeFile (folder / "top.js", "top");
        manifest.createFileReaderFunctions (folder);
    }

    // Errors go into an error_code and are dropped, so a failed removal can't throw out of the
    // fixture.
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all (root, ignored);
    }

    // Treats a null stream and a stream already in a failed state alike by returning
    // "<unreadable>"; otherwise it copies every byte up to end of file.
    std::string readAll (const std::string& name)
    {
        auto stream = manifest.openStream (name);

        if (stream == nullptr || ! *stream)
            return "<unreadable>";

        return std::string (std::istreambuf_iterator<char> (*stream), {});
    }
};

// Leading slashes, doubled slashes and a leading ./ are all removed, so each spelling names the
// same file under the folder; fullPathFor joins the cleaned name onto the folder path.
TEST_F (PatchFolder, NamesResolveInsideTheFolderWithRootsRemoved)
{
    for (auto name : { "ui/view.js", "/ui/view.js", "//ui//view.js", "./ui/view.js" })
    {
        EXPECT_TRUE (manifest.fileIsPresent (name)) << name;
        EXPECT_EQ (readAll (name), "export default 1;") << name;
        EXPECT_EQ (manifest.readFileContent (name), "export default 1;") << name;
    }

    EXPECT_EQ (manifest.fullPathFor ("/ui/view.js"), (folder / "ui/view.js").string());
    EXPECT_EQ (manifest.fullPathFor ("top.js"), (folder / "top.js").string());

    // A folder that doesn't exist still gets full paths by plain joining, while the presence and
    // time checks give false and a zero FileTime.
    PatchManifest elsewhere;
    elsewhere.createFileReaderFunctions ("/patches/p");
    EXPECT_EQ (elsewhere.fullPathFor ("/ui/view.js"), "/patches/p/ui/view.js");
    EXPECT_EQ (elsewhere.modificationTimeOf ("view.js"), PatchManifest::FileTime{});
    EXPECT_FALSE (elsewhere.fileIsPresent ("view.js"));
}

// On disk a missing file gives a non-null stream in a failed state, whereas the embedded table
// gives null; readAll handles both.
TEST_F (PatchFolder, MissingFileIsAbsentEverywhere)
{
    EXPECT_FALSE (manifest.fileIsPresent ("missing.js"));
    EXPECT_EQ (manifest.modificationTimeOf ("missing.js"), PatchManifest::FileTime{});
    EXPECT_FALSE (manifest.readFileContent ("missing.js").has_value());

    auto stream = manifest.openStream ("missing.js");
    ASSERT_NE (stream, nullptr);
    EXPECT_TRUE (stream->fail());
}

TEST_F (PatchFolder, NamesReachingOutsideAreRefused)
{
    ASSERT_TRUE (fs::exists (folder / ".." / "outside.txt"));

    // Each name either climbs above the folder with .. or carries a zero byte, which the
    // explicit-length std::string constructor keeps; all five functions must refuse every one,
    // with fullPathFor giving an empty string.
    for (const std::string& name : std::vector<std::string> { "../outside.txt", "/../outside.txt", "ui/../../outside.txt", "ui/..",
                              "..", std::string ("..\0/x", 5), std::string ("top.js\0", 7) })
    {
        EXPECT_FALSE (manifest.fileIsPresent (name)) << name;
        EXPECT_FALSE (manifest.readFileContent (name).has_value()) << name;
        EXPECT_EQ (readAll (name), "<unreadable>") << name;
        EXPECT_EQ (manifest.fullPathFor (name), "") << name;
        EXPECT_EQ (manifest.modificationTimeOf (name), PatchManifest::FileTime{}) << name;
    }

    // An absolute path names a file inside the folder, not on the whole disk.
    auto absolute = (root / "outside.txt").string();
    // The absolute path is re-rooted under the folder, where no such file exists, so it is absent
    // yet still gets a full path.
    EXPECT_FALSE (manifest.fileIsPresent (absolute));
    EXPECT_FALSE (manifest.readFileContent (absolute).has_value());
    EXPECT_EQ (manifest.fullPathFor (absolute), (folder / fs::path (absolute).relative_path()).string());
}

TEST_F (PatchFolder, OnlyRegularFilesAreRead)
{
    // A folder is present (so a view may name one) but has no content.
    EXPECT_TRUE (manifest.fileIsPresent ("ui"));
    EXPECT_FALSE (manifest.readFileContent ("ui").has_value());
    EXPECT_EQ (readAll ("ui"), "<unreadable>");

    // Opening a FIFO must neither block nor read it.
    ASSERT_EQ (::mkfifo ((folder / "pipe").c_str(), 0600), 0);
    EXPECT_TRUE (manifest.fileIsPresent ("pipe"));
    EXPECT_FALSE (manifest.readFileContent ("pipe").has_value());
    EXPECT_EQ (readAll ("pipe"), "<unreadable>");

    // A link inside the folder to a file is followed.
    fs::create_symlink (folder / "top.js", folder / "link.js");
    EXPECT_EQ (manifest.readFileContent ("link.js"), "top");
}

// The file is created empty and then extended one byte past maxFileContentSize; the extended
// region is sparse, so the test needs almost no disk space.
TEST_F (PatchFolder, FilesOverTheSizeCapAreAbsent)
{
    {
        std::ofstream out (folder / "big.bin", std::ios::binary);
    }
    fs::resize_file (folder / "big.bin", PatchManifest::maxFileContentSize + 1);   // sparse

    // Presence ignores the size cap; only readFileContent refuses the file.
    EXPECT_TRUE (manifest.fileIsPresent ("big.bin"));
    EXPECT_FALSE (manifest.readFileContent ("big.bin").has_value());

    // The stream itself is not capped: the audio reader streams large files.
    auto stream = manifest.openStream ("big.bin");
    ASSERT_TRUE (stream && *stream);
    // Seeking to the end reports the full size, showing the stream reaches the whole file.
    stream->seekg (0, std::ios::end);
    EXPECT_EQ (static_cast<std::uintmax_t> (stream->tellg()), PatchManifest::maxFileContentSize + 1);
}

// The content cycles through a to z, so the byte at offset i is 'a' + i % 26: after reading "abc"
// the position is 3, and stepping back 2 lands on offset 1, 'b'.
TEST_F (PatchFolder, StreamsSeekAndReadLikeFileStreams)
{
    std::string content;

    for (int i = 0; i < 100000; ++i)
        content += static_cast<char> ('a' + i % 26);

    writeFile (folder / "long.txt", content);
    EXPECT_EQ (manifest.readFileContent ("long.txt"), content);

    auto stream = manifest.openStream ("long.txt");
    ASSERT_TRUE (stream && *stream);

    char first[3];
    stream->read (first, 3);
    EXPECT_EQ (std::string (first, 3), "abc");
    EXPECT_EQ (stream->tellg(), 3);

    stream->seekg (-2, std::ios::cur);
    EXPECT_EQ (stream->get(), 'b');

    stream->seekg (50000);
    EXPECT_EQ (stream->get(), content[50000]);

    stream->seekg (-1, std::ios::end);
    EXPECT_EQ (stream->get(), content.back());
    // Reading past the last byte returns eof and sets the fail bits, which is why clear() must
    // come before the stream will seek again.
    EXPECT_EQ (stream->get(), std::char_traits<char>::eof());

    stream->clear();
    stream->seekg (0);
    EXPECT_EQ (std::string (std::istreambuf_iterator<char> (*stream), {}), content);
}

TEST_F (PatchFolder, ModificationTimeOfFilesAndFolders)
{
    // A time 50 hours back can't be the write time SetUp just produced, so a match shows the
    // stored time is read back, not a fresh one.
    auto when = fs::file_time_type::clock::now() - std::chrono::hours (50);
    fs::last_write_time (folder / "top.js", when);
    EXPECT_EQ (manifest.modificationTimeOf ("/top.js"), when);
    EXPECT_EQ (manifest.modificationTimeOf ("top.js"), fs::last_write_time (folder / "top.js"));
    // Folders report a real modification time too, not the zero FileTime.
    EXPECT_NE (manifest.modificationTimeOf ("ui"), PatchManifest::FileTime{});
}

TEST_F (PatchFolder, SetManifestFileAndReload)
{
    // The first view names a file that doesn't exist, so the default view must be the second one.
    writeFile (folder / "demo.trelvopatch",
               "{ \"TrelvoVersion\": 1, \"ID\": \"com.example.demo\", \"name\": \"Demo\", \"version\": \"1\","
               "  \"view\": [{\"src\": \"/absent.js\"}, {\"src\": \"/ui/view.js\"}] }");

    PatchManifest m;
    // Before any reload, name and manifestLocation both hold the file name relative to the folder;
    // reload then replaces name with the document's own.
    m.setManifestFile (folder / "demo.trelvopatch");
    EXPECT_EQ (m.manifestLocation, "demo.trelvopatch");
    EXPECT_EQ (m.name, "demo.trelvopatch");
    EXPECT_EQ (m.fullPathFor (m.manifestLocation), (folder / "demo.trelvopatch").string());

    ASSERT_TRUE (m.reload());
    EXPECT_EQ (m.name, "Demo");
    ASSERT_NE (m.findDefaultView(), nullptr);
    EXPECT_EQ (m.findDefaultView()->getSource(), "/ui/view.js");

    // The copy's functions read from the same folder without sharing state.
    PatchManifest copy = m;
    // Resetting the original before reading shows the copy holds its own working functions.
    m = PatchManifest();
    EXPECT_EQ (copy.readFileContent ("ui/view.js"), "export default 1;");
}

// A reload that throws, for a missing file or truncated JSON, leaves name and manifestLocation at
// the file name; for the broken file document also stays void.
TEST_F (PatchFolder, FailedReloadKeepsTheFileName)
{
    PatchManifest missing;
    missing.setManifestFile (folder / "demo.trelvopatch");
    EXPECT_THROW (missing.reload(), std::runtime_error);
    EXPECT_EQ (missing.name, "demo.trelvopatch");
    EXPECT_EQ (missing.manifestLocation, "demo.trelvopatch");

    writeFile (folder / "broken.trelvopatch", "{ \"TrelvoVersion\": 1,");
    PatchManifest broken;
    broken.setManifestFile (folder / "broken.trelvopatch");
    EXPECT_ANY_THROW (broken.reload());
    EXPECT_EQ (broken.name, "broken.trelvopatch");
    EXPECT_TRUE (broken.document.isVoid());
}

// Each thread captures its own copy of the fixture's manifest by value and counts mismatches in
// its own slot, so no locking is needed; every slot must end at zero.
TEST_F (PatchFolder, CopiesReadConcurrently)
{
    std::vector<std::thread> threads;
    std::vector<int> failures (4, 0);

    for (size_t t = 0; t < failures.size(); ++t)
        threads.emplace_back ([copy = manifest, &failure = failures[t]]
        {
            for (int i = 0; i < 200; ++i)
                if (copy.readFileContent ("/ui/view.js") != "export default 1;"
                     || ! copy.fileIsPresent ("top.js")
                     || copy.modificationTimeOf ("top.js") == PatchManifest::FileTime{})
                    ++failure;
        });

    for (auto& t : threads)
        t.join();

    EXPECT_EQ (failures, std::vector<int> (failures.size(), 0));
}

//==============================================================================
const PatchManifest::EmbeddedFile embeddedFiles[] =
{
    { "Demo.trelvopatch", "{ \"TrelvoVersion\": 1, \"ID\": \"com.example.demo\", \"name\": \"Demo\", \"version\": \"1.0.0\","
                          "  \"source\": \"Demo.trelvo\", \"view\": {\"src\": \"view.js\", \"width\": 715, \"height\": 400, \"resizable\": false} }" },
    { "view.js", std::string_view ("view\0script", 11) },
    { "trel_api/assets/logo.svg", "<svg/>" },
};

// Embedded names match only the exact stored string: no slash removal, no case folding, no ./ and
// no lookup by last component. Unknown names give a null stream. view.js holds a zero byte, kept
// through the explicit length.
TEST (PatchManifestEmbeddedFiles, NamesMatchWholeAndExactly)
{
    PatchManifest m;
    m.createEmbeddedFileFunctions (embeddedFiles);

    EXPECT_EQ (m.readFileContent ("view.js"), std::string ("view\0script", 11));
    EXPECT_TRUE (m.fileIsPresent ("view.js"));
    EXPECT_TRUE (m.fileIsPresent ("trel_api/assets/logo.svg"));

    for (auto name : { "/view.js", "View.js", "Demo.trelvo", "./view.js", "", "logo.svg" })
    {
        EXPECT_EQ (m.openStream (name), nullptr) << name;
        EXPECT_FALSE (m.fileIsPresent (name)) << name;
        EXPECT_FALSE (m.readFileContent (name).has_value()) << name;
    }

    // With embedded files fullPathFor gives back the name as given, whether or not it is in the
    // table, and modification times are zero.
    EXPECT_EQ (m.fullPathFor ("Demo.trelvopatch"), "Demo.trelvopatch");
    EXPECT_EQ (m.fullPathFor ("anything/at all"), "anything/at all");
    EXPECT_EQ (m.modificationTimeOf ("view.js"), PatchManifest::FileTime{});
}

// reload reads the manifest straight from the table. compileFromSource, set false beforehand,
// stays false. Demo.trelvo is listed as source but has no entry in the table, so reading it gives
// no value; the single view object becomes the default because view.js exists.
TEST (PatchManifestEmbeddedFiles, BuiltInStyleLoad)
{
    PatchManifest m;
    m.compileFromSource = false;
    m.createEmbeddedFileFunctions (embeddedFiles);
    m.manifestLocation = m.name = "Demo.trelvopatch";

    ASSERT_TRUE (m.reload());
    EXPECT_EQ (m.name, "Demo");
    EXPECT_FALSE (m.compileFromSource);
    EXPECT_EQ (m.sourceFileList, (std::vector<std::string> { "Demo.trelvo" }));
    ASSERT_EQ (m.views.size(), 1u);
    EXPECT_EQ (m.findDefaultView(), &m.views[0]);
    EXPECT_EQ (m.views[0].getWidth(), 715);
    EXPECT_FALSE (m.views[0].isResizable());
    EXPECT_FALSE (m.readFileContent (m.sourceFileList[0]).has_value());
}

} // namespace
