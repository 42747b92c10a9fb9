#pragma once

// The parsed form of a patch manifest (a ".trelvopatch" JSON document) and
// the four file functions through which every file of a patch is read.
//
// A manifest is a plain value: copying it copies every field, the file
// functions included, and the folder-based functions each hold their own copy
// of the folder path, so copies share no state and may be used on different
// threads at once.

#include "kit/value.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trel
{

struct ExternalVariable;

struct PatchManifest
{
    /// One entry of the manifest's "view" member.
    struct View
    {
        /// A copy of the view object from the document (void for an empty entry).
        kit::value::Value entry;

        /// "src", or empty when absent or not a string.
        std::string getSource() const;
        /// "width" read as an integer (default 0); negative values give 0.
        int32_t getWidth() const;
        /// "height", same rule as getWidth().
        int32_t getHeight() const;
        /// "resizable" read as a boolean (default true).
        bool isResizable() const;
    };

    /// One file of a table compiled into the program: both views point at
    /// constant data that lives as long as the program.
    struct EmbeddedFile
    {
        std::string_view name, content;
    };

    using FileTime = std::filesystem::file_time_type;

    kit::value::Value document;
    std::string ID, version, name, description, category;
    /// The manifest file's name as the file functions know it.
    std::string manifestLocation;
    std::string manufacturer;
    /// The processor to build; empty means the program's own choice.
    std::string mainProcessor;
    bool isInstrument = false;
    std::vector<std::string> sourceFileList;
    std::string workerScript, sourceTransformerScript;
    std::vector<std::string> resourceFiles;
    /// Cleared by the built-in patch: its processor is already compiled.
    bool compileFromSource = true;

    // The four file functions. They are always set together (by
    // createFileReaderFunctions, createEmbeddedFileFunctions or by hand), and
    // never throw for a missing or unreadable file.
    std::function<bool (const std::string&)> fileIsPresent;
    std::function<std::shared_ptr<std::istream> (const std::string&)> openStream;
    std::function<std::string (const std::string&)> fullPathFor;
    std::function<FileTime (const std::string&)> modificationTimeOf;

    std::vector<View> views;

    /// readFileContent() refuses files larger than this.
    static constexpr std::uintmax_t maxFileContentSize = 64u * 1024u * 1024u;

    /// Re-reads the document named by manifestLocation and fills the fields.
    /// Returns false (changing nothing) when openStream is unset or
    /// manifestLocation is empty. Throws kit::json::ParseError for a JSON
    /// syntax or UTF-8 error, std::runtime_error for a failed validation.
    bool reload();

    /// The whole content of one patch file, or nothing when it cannot be read,
    /// is empty or is larger than maxFileContentSize. Never throws.
    std::optional<std::string> readFileContent (const std::string& fileName) const;

    /// The first view whose source is empty or names a present file; null
    /// when there is none.
    const View* findDefaultView() const;

    /// Sets the four file functions to read files from `folder`. A file name
    /// is taken as a path with any root removed (so "/ui/view.js" and
    /// "ui/view.js" name the same file); names with a ".." part or a zero
    /// byte are refused (absent, not present, empty full path, time zero), so
    /// a manifest cannot reach outside its folder. Only regular files are
    /// opened.
    void createFileReaderFunctions (const std::filesystem::path& folder);

    /// Sets the four file functions to read from a table of files compiled
    /// into the program. Names are compared whole, byte for byte; the full
    /// path of a name is the name itself and every modification time is zero.
    /// The table must outlive every copy of this manifest (a static table).
    void createEmbeddedFileFunctions (std::span<const EmbeddedFile> files);

    /// Prepares the manifest for a manifest file on disk: manifestLocation and
    /// name become the file-name part of `path` (name until reload() replaces
    /// it), and the file functions read from the folder that holds the file.
    void setManifestFile (const std::filesystem::path& path);

    /// Answers an engine's external variables from the document's "externals"
    /// object: the member of the variable's name, with audio file names in it
    /// replaced by their audio data (read with the variable's annotation); a
    /// void value for names it lacks. The resolver works on its own copy of
    /// this manifest, so it stays valid whatever happens to this one.
    std::function<kit::value::Value (const ExternalVariable&)> createExternalResolverFunction() const;
};

} // namespace trel
