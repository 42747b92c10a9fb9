#pragma once

// What the settings file of veltane-standalone may look like before JUCE's
// XML reader is given it.
//
// JUCE's reader is recursive (an element inside an element is a call inside a
// call: a hundred thousand levels end the process on its stack) and some of
// its work grows with the square of what it reads: every attribute and tag
// name goes into one sorted pool of names, an attribute value is put together
// by appending to a string that is measured and copied again at each
// character reference, and a settings object looks each setting up among all
// the others. A document nested a little deeper than ours is written back
// indented by its depth. So a document goes to JUCE's reader only once a
// single pass over it (time in proportion to its size) has found it well
// inside bounds that every save of ours stays far below:
//  - elements nest at most `maxDepth` deep (a save of ours: 4, the audio
//    set-up's MIDI inputs inside the audio set-up inside its setting);
//  - at most `maxElements` elements in all, `maxSettings` of them settings;
//  - at most `maxAttributesPerElement` attributes on one element, and at most
//    `maxDistinctNames` different tag and attribute names in the document;
//  - character references only of the forms that JUCE reads on their own
//    ("&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#123;", "&#x7B;"); JUCE
//    reads any other name as text that may itself hold elements, or looks it
//    up in a document type, which no settings file has;
//  - over all attribute values, references times the value's length (what
//    JUCE's appending costs) at most `maxReferenceCost`: a stored path of
//    non-ASCII characters, each written as a reference, is far below it;
//    this also over the settings' values that are read as XML again (the
//    audio set-up, or a value that begins with a tag);
//  - no document type (its entities expand without bound and can name
//    files), no NUL byte, valid UTF-8, and every tag, quote, comment and
//    section closed.
// Anything else is refused, as a file that cannot be read is.

#include <cstddef>
#include <string>
#include <string_view>

namespace veltane::settings_document
{

inline constexpr int maxDepth = 16;
inline constexpr size_t maxElements = 1 << 16;
inline constexpr size_t maxSettings = 1024;
inline constexpr size_t maxAttributesPerElement = 64;
inline constexpr size_t maxDistinctNames = 256;
inline constexpr unsigned long long maxReferenceCost = 1ull << 27;

/// Why this text (UTF-8, as JUCE's reader would get it) must not be read, or
/// an empty string when it may be. `referenceCost` carries the cost of
/// references over several texts that are read one after the other (a
/// settings file, then the values in it that are read as XML in their turn);
/// only in a settings file are the elements inside the outermost one settings.
std::string shapeProblem (std::string_view text, unsigned long long& referenceCost, bool isSettingsFile);

inline std::string shapeProblem (std::string_view text)
{
    unsigned long long referenceCost = 0;
    return shapeProblem (text, referenceCost, true);
}

} // namespace veltane::settings_document
