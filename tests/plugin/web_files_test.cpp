// The build step that compiles a folder into a table of (name, bytes): the real
// table of plugin/web/ and a fixture folder with awkward contents and names,
// both compared byte for byte with the files on disk.

#include "patch/manifest_resources.h"
#include "plugin/veltane_patch.h"
#include "plugin/web_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace trel::plugin::fixture
{
    // Generated from tests/plugin/embed_fixture/ by tests/CMakeLists.txt.
    std::span<const EmbeddedFile> getFixtureFiles();
}

namespace
{
    namespace fs = std::filesystem;
    using trel::plugin::EmbeddedFile;

    // The tests compare embedded tables against real files under this root, so the source tree
    // must be present wherever the tests run.
    const fs::path sourceRoot = VELTANE_SOURCE_DIR;

    std::string readFile (const fs::path& file)
    {
        std::ifstream in (file, std::ios::binary);
        // The whole file is read in binary mode, so line endings are not translated. A file that
        // cannot be opened yields an empty string, and the caller's comparison then fails.
        return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
    }

    // The folder's files as the build step should see them: every regular
    // file, names relative with '/', nothing below a name starting with '.'.
    std::vector<std::string> filesOnDisk (const fs::path& folder)
    {
        std::vector<std::string> names;

        for (auto& entry : fs::recursive_directory_iterator (folder))
        {
            if (! entry.is_regular_file())
                continue;

            auto relative = fs::relative (entry.path(), folder).generic_string();
            bool hidden = false;

            // Iterating a path yields each component, so a file counts as hidden if any component
            // starts with a dot. For example, "sub/.cache/x" is skipped.
            for (auto& part : fs::path (relative))
                hidden = hidden || part.string().starts_with (".");

            if (! hidden)
                names.push_back (relative);
        }

        // std::string ordering is by byte value, so "B.txt" sorts before "a.txt" because 'B' is 66
        // and 'a' is 97.
        std::sort (names.begin(), names.end());
        return names;
    }

    void expectTableMatchesFolder (std::span<const EmbeddedFile> table, const fs::path& folder)
    {
        std::vector<std::string> tableNames;

        for (auto& f : table)
            tableNames.emplace_back (f.name);

        // This comparison checks both membership and order, so the table must list exactly the
        // visible files in byte order.
        EXPECT_EQ (tableNames, filesOnDisk (folder));

        for (auto& f : table)
            EXPECT_EQ (f.content, readFile (folder / std::string (f.name))) << f.name;
    }
}

TEST (EmbeddedFiles, FixtureTableHoldsEveryVisibleFileInByteOrderOfNames)
{
    // The order follows bytes: "B.txt" comes before "a.txt", and "sub/nested/33.txt" before "with
    // space.txt" because 's' precedes 'w'.
    const std::vector<std::string> expected { "B.txt", "a.txt", "bytes.bin", "empty.bin",
                                              "sub/nested/33.txt", "with space.txt" };
    std::vector<std::string> names;

    for (auto& f : trel::plugin::fixture::getFixtureFiles())
        names.emplace_back (f.name);

    EXPECT_EQ (names, expected);
    expectTableMatchesFolder (trel::plugin::fixture::getFixtureFiles(), sourceRoot / "tests/plugin/embed_fixture");
}

TEST (EmbeddedFiles, BinaryContentKeepsEveryByteValueAndItsLength)
{
    auto files = trel::plugin::fixture::getFixtureFiles();
    auto bytes = std::find_if (files.begin(), files.end(), [] (auto& f) { return f.name == "bytes.bin"; });
    auto empty = std::find_if (files.begin(), files.end(), [] (auto& f) { return f.name == "empty.bin"; });
    ASSERT_NE (bytes, files.end());
    ASSERT_NE (empty, files.end());

    // The fixture byte file holds every value from 0 to 255, each at its own index.
    ASSERT_EQ (bytes->content.size(), 256u);

    for (size_t i = 0; i < 256; ++i)
        EXPECT_EQ (static_cast<unsigned char> (bytes->content[i]), i);

    // An empty file still gets an entry, with zero-length content.
    EXPECT_TRUE (empty->content.empty());
}

TEST (EmbeddedFiles, WebTableMatchesThePluginWebFolder)
{
    auto table = trel::plugin::getEmbeddedWebFiles();
    EXPECT_TRUE (std::is_sorted (table.begin(), table.end(),
                                 [] (auto& a, auto& b) { return a.name < b.name; }));
    expectTableMatchesFolder (table, sourceRoot / "plugin/web");
}

TEST (EmbeddedFiles, LookupMatchesWholeNamesExactly)
{
    // Both the empty name and an unknown name return null rather than some entry.
    EXPECT_EQ (trel::plugin::findEmbeddedWebFile (""), nullptr);
    EXPECT_EQ (trel::plugin::findEmbeddedWebFile ("no-such-file"), nullptr);

    for (auto& f : trel::plugin::getEmbeddedWebFiles())
    {
        std::string upper (f.name);
        std::transform (upper.begin(), upper.end(), upper.begin(), [] (unsigned char c) { return (char) std::toupper (c); });

        // Lookup returns the address of the table's own entry, so pointer identity is checked
        // here.
        EXPECT_EQ (trel::plugin::findEmbeddedWebFile (f.name), &f);
        // A leading "/" or "./" is not stripped; only the bare stored name matches.
        EXPECT_EQ (trel::plugin::findEmbeddedWebFile ("/" + std::string (f.name)), nullptr) << f.name;
        EXPECT_EQ (trel::plugin::findEmbeddedWebFile ("./" + std::string (f.name)), nullptr) << f.name;

        // Names with no lowercase letters equal their upper-case form and must still be found, so
        // the case check is skipped for them.
        if (upper != f.name)
        {
            EXPECT_EQ (trel::plugin::findEmbeddedWebFile (upper), nullptr) << f.name;
        }
    }
}

// The page library is compiled in once: the runtime's asset table, the plug-in's
// page table and the built-in patch's table point at the same bytes.
TEST (EmbeddedFiles, PageLibraryBytesAreSharedWithTheRuntime)
{
    for (auto& asset : trel::EmbeddedWebAssets::files)
    {
        // In the page table, the runtime's asset names appear under the "trel_api/" prefix.
        auto* pageFile = trel::plugin::findEmbeddedWebFile ("trel_api/" + std::string (asset.name));
        ASSERT_NE (pageFile, nullptr) << asset.name;
        // Comparing data pointers proves the storage is shared; equal bytes held in separate
        // copies would fail this check.
        EXPECT_EQ (pageFile->content.data(), asset.content.data()) << asset.name;
        EXPECT_EQ (pageFile->content.size(), asset.content.size()) << asset.name;

        // The patch table is searched by the prefixed page name, not by the runtime asset name.
        auto inPatch = std::find_if (Veltane::files.begin(), Veltane::files.end(),
                                     [&] (auto& f) { return f.name == pageFile->name; });
        ASSERT_NE (inPatch, Veltane::files.end()) << asset.name;
        EXPECT_EQ (inPatch->content.data(), asset.content.data()) << asset.name;
    }
}
