#pragma once

// The settings file of veltane-standalone ("~/.config/Veltane.settings", a JUCE
// properties file that JUCE's standalone window reads and fills).
//
// JUCE would write it only at an orderly quit, replace a file it could not
// read without a word, write over a file the user made read-only, and report
// a failed write to nobody. So the application writes it itself, through this
// store: JUCE's properties object stays the settings in memory (set to never
// save itself), and the store
//  - looks at the file before JUCE reads it: a file whose settings cannot be
//    read, or whose processor state is not one this application reads, is
//    kept beside it under another name before anything can replace it, and
//    standard error says which file and where the copy is;
//  - writes the settings to a temporary file beside the file, then renames it
//    over the file, so the file is always either the old or the new settings;
//  - never replaces a file that is not a regular file or that the user made
//    read-only (no owner write permission), and says on standard error, once
//    per reason, which file could not be written and why;
//  - lets one process at a time own the file: two applications that both
//    wrote it would each replace the other's changes with their own, and the
//    one that wrote first would lose its changes without a word. The owner is
//    the first that locks the file beside it, for as long as it runs (also when it is killed,
//    the claim goes with the process); the others leave the file alone.

#include <juce_data_structures/juce_data_structures.h>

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
    /// Where the claim cannot be made at all, this process counts as the owner.
    bool claimOwnership();

    /// False after claimOwnership() found another owner.
    bool ownsFile() const noexcept { return owner; }

    /// Before JUCE reads the file. An unreadable file is copied aside (or, when
    /// no copy can be made, marked as not to be replaced); a processor state
    /// that cannot be read is also dropped from `settings` (loaded from the
    /// same file), so the processor starts from its defaults.
    void keepUnreadableFile (juce::PropertySet& settings);

    /// Writes all of these settings over the file. False when they could not
    /// be written; the reason went to standard error (once while it stays the
    /// same). Another process's file is never written (false, nothing said:
    /// that was said when the claim failed).
    bool save (juce::PropertySet& settings);

private:
    juce::File file;
    bool mayReplace = true;
    bool owner = true;
    int claim = -1;
    juce::String lastFailure;

    bool fail (const juce::String& reason);
};

/// The text of JUCE's processor-state property ("filterState") that reads back
/// as a state tree of this application's processor. Empty text (no state) is
/// readable.
bool isReadableProcessorState (const juce::String& text);

} // namespace veltane
