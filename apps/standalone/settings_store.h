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
//    per reason, which file could not be written and why.

#include <juce_data_structures/juce_data_structures.h>

namespace veltane
{

class SettingsStore
{
public:
    explicit SettingsStore (juce::File settingsFile);

    const juce::File& getFile() const noexcept { return file; }

    /// Before JUCE reads the file. An unreadable file is copied aside (or, when
    /// no copy can be made, marked as not to be replaced); a processor state
    /// that cannot be read is also dropped from `settings` (loaded from the
    /// same file), so the processor starts from its defaults.
    void keepUnreadableFile (juce::PropertySet& settings);

    /// Writes all of these settings over the file. False when they could not
    /// be written; the reason went to standard error (once while it stays the
    /// same).
    bool save (juce::PropertySet& settings);

private:
    juce::File file;
    bool mayReplace = true;
    juce::String lastFailure;

    bool fail (const juce::String& reason);
};

/// The text of JUCE's processor-state property ("filterState") that reads back
/// as a state tree of this application's processor. Empty text (no state) is
/// readable.
bool isReadableProcessorState (const juce::String& text);

} // namespace veltane
