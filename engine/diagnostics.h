#pragma once

// Diagnostic messages: the errors, warnings and notes produced while a patch is
// loaded, built or run. Engines hand them over as JSON text; the runtime makes
// its own with createError. A list is shown to the user through toString, and
// a patch plays only while its list holds no error (hasErrors).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/text.h"

namespace kit::value { class ValueView; }

namespace trel
{

/// Where a message points: the file, the text of the offending line and the
/// line/column within it (counted from 1, 0 = unknown).
struct FullCodeLocation
{
    std::string fileName;
    std::string sourceLine;
    kit::text::LineAndColumn lineAndColumn;

    bool operator== (const FullCodeLocation&) const = default;
};

struct DiagnosticMessage
{
    enum class Type : int32_t
    {
        error         = 0,
        warning       = 1,
        note          = 2,
        internalError = 3
    };

    enum class Category : int32_t
    {
        none    = 0,
        compile = 1,
        runtime = 2
    };

    FullCodeLocation location;
    std::string description;
    Type type = Type::error;
    Category category = Category::none;

    /// An error of category compile.
    static DiagnosticMessage createError (std::string description, FullCodeLocation location);

    /// Error and internal error both count as errors.
    bool isError() const    { return type == Type::error || type == Type::internalError; }

    /// "error" (also for an internal error), "warning" or "note".
    std::string_view getSeverityWord() const;

    /// Reads one message from its JSON object form:
    ///   "message" (required), "fileName", "sourceLine", "lineNumber",
    ///   "columnNumber", "severity" ("warning" / "note", else error) and
    ///   "category" ("compile" / "runtime", else none).
    /// Returns false, leaving this message untouched, when the view is not an
    /// object or has no "message" member. A line or column that is negative,
    /// not a number or too large to be one counts as unknown (0).
    bool loadFromJSON (const kit::value::ValueView&);

    /// The heading line and either the source excerpt (the trimmed source line
    /// and a caret line) or an empty line; every line ends with '\n'.
    std::string toString() const;

    bool operator== (const DiagnosticMessage&) const = default;
};

/// The messages in the order they were added.
struct DiagnosticMessageList
{
    std::vector<DiagnosticMessage> messages;

    void add (const DiagnosticMessage&);
    void add (DiagnosticMessage&&);
    void append (const DiagnosticMessageList&);

    /// Parses the text as JSON (one message object or an array of them) and
    /// appends every message that loads; elements that do not load are
    /// skipped. Returns false when a message appended by this call is an
    /// error, true otherwise (also when nothing was appended). Text that is
    /// not valid UTF-8 or not valid JSON throws kit::json::ParseError and
    /// appends nothing.
    bool addFromJSONString (std::string_view jsonText);

    /// True when any message is an error or an internal error.
    bool hasErrors() const;

    /// All messages' text forms, in order; empty for an empty list.
    std::string toString() const;

    bool empty() const      { return messages.empty(); }
    size_t size() const     { return messages.size(); }
    void clear()            { messages.clear(); }

    auto begin() const      { return messages.begin(); }
    auto end() const        { return messages.end(); }
    const DiagnosticMessage& operator[] (size_t i) const    { return messages[i]; }

    bool operator== (const DiagnosticMessageList&) const = default;
};

} // namespace trel
