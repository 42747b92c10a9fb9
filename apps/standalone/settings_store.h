#pragma once

// The settings file of veltane-standalone ("~/.config/Veltane.settings", a JUCE
// properties file that JUCE's standalone window fills).
//
// JUCE would write it only at an orderly quit, replace a file it could not
// read without a word, write over a file the user made read-only, and report
// a failed write to nobody. So the application reads and writes it itself,
// through this store, and JUCE only keeps the settings in memory (a
// properties object set to never save itself). The store
//  - reads the file once at the start, before anything of JUCE's sees it, and
//    hands JUCE only what it read: a file whose settings cannot be read, or
//    whose processor state is not one this application reads, is kept beside
//    it under another name and replaced at once by what could be read
//    (nothing of a refused state), so the next start is clean; standard error
//    says which file and where the copy is. Nothing in the file is decoded in
//    a way that asks for more memory than the file's own size, and reading it
//    takes time in proportion to its size;
//  - writes the settings to a temporary file beside the file, then renames it
//    over the file, so the file is always either the old or the new settings;
//    a settings file that is a symbolic link stays one: the file it leads to
//    is the one replaced;
//  - never replaces a file that is not a regular file or that the user made
//    read-only (no owner write permission), and says on standard error, once
//    per reason, which file could not be written and why;
//  - lets one process at a time own the file: two applications that both
//    wrote it would each replace the other's changes with their own, and the
//    one that wrote first would lose its changes without a word. The owner is
//    the first that locks the file beside it, for as long as it runs (also when it is killed,
//    the claim goes with the process); the others leave the file alone. The
//    owner removes the temporary files that a save cut short left behind,
//    and only those: each has a name no one else gives a file, and begins as
//    every save of ours begins. Where the lock cannot be taken, only such
//    files that have not been written for minutes go, since a second
//    instance may be saving.

#include <juce_data_structures/juce_data_structures.h>

#include <chrono>
#include <memory>
#include <string>

namespace veltane
{

class SettingsStore
{
public:
    explicit SettingsStore (juce::File settingsFile);

    ~SettingsStore();

    SettingsStore (const SettingsStore&) = delete;
    SettingsStore& operator= (const SettingsStore&) = delete;

    const juce::File& getFile() const noexcept { return file; }

    /// Claims the file for this process, before it is read. False when another
    /// process owns it: this one must then not write it (save() refuses to).
    /// Where the lock cannot be taken at all, this process owns the file
    /// without a guard (see isGuarded()).
    bool claimOwnership();

    /// False after claimOwnership() found another owner.
    bool ownsFile() const noexcept { return owner; }

    /// False when claimOwnership() could not take the lock at all (the lock
    /// file's path is a directory or a link, it cannot be opened, or the file
    /// system has no locks): nothing keeps a second instance from writing the
    /// file too. Why, in getLockFailure().
    bool isGuarded() const noexcept { return lockFailure.isEmpty(); }
    const juce::String& getLockFailure() const noexcept { return lockFailure; }
    juce::File getLockFile() const;

    /// Reads the file, once, before anything else does: the settings it
    /// holds, in a properties object that never reads or writes a file of its
    /// own. A file that cannot be read, or whose processor state cannot, is
    /// copied aside (or, when no copy can be made, marked as not to be
    /// replaced) and, by its owner, replaced by what was read of it; a refused
    /// processor state is not among the settings, so the processor starts
    /// from its defaults. The owner also removes what a cut-off save left.
    std::unique_ptr<juce::PropertiesFile> load (const juce::PropertiesFile::Options& options);

    /// Writes all of these settings over the file. False when they could not
    /// be written; the reason went to standard error (once while it stays the
    /// same). Another process's file is never written (false, nothing said:
    /// that was said when the claim failed).
    bool save (juce::PropertySet& settings);

    /// Where no lock guards the file, what a cut-off save left is removed
    /// once it has not been written for this long.
    static constexpr std::chrono::seconds unguardedLeftoverAge { 10 * 60 };

private:
    juce::File file;
    bool mayReplace = true;
    bool owner = true;
    int claim = -1;
    juce::String lockFailure;
    juce::String lastFailure;

    bool fail (const juce::String& reason);

    /// The path that a save replaces: the file's, or where its symbolic links
    /// lead (which need not exist yet).
    std::string targetPath() const;

    /// The start of the names of a save's temporary files.
    std::string temporaryPrefix() const;

    void removeLeftoversOfCutOffSaves (std::chrono::seconds olderThan) const;
};

/// The text of JUCE's processor-state property ("filterState") that reads back
/// as a state tree of this application's processor. Empty text (no state) is
/// readable.
bool isReadableProcessorState (const juce::String& text);

/// Puts the settings that a settings file's text holds into `settings`, as
/// JUCE's properties file reads them (the same elements, the same values), in
/// time in proportion to the text: a document that JUCE's reader could not
/// read so, or not within its stack, is refused before it sees it (see
/// settings_document_shape.h). Empty when they were read, else why not, and
/// then nothing was put in.
juce::String readSettingsText (const juce::String& text, juce::PropertySet& settings);

} // namespace veltane
