#include "apps/standalone/settings_document_shape.h"

#include <array>
#include <cstdint>
#include <unordered_set>

namespace veltane::settings_document
{

namespace
{
    const char* const notASettingsFile = "not a settings file";

    // White space as JUCE's reader skips it (ASCII only).
    bool isSpace (char c) { return c == ' ' || (c >= 9 && c <= 13); }

    // The characters of tag and attribute names. JUCE also takes letters
    // beyond ASCII; no save of ours writes one, so such a name is refused
    // rather than followed.
    bool isNameChar (char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
               || c == '_' || c == '-' || c == ':' || c == '.';
    }

    // JUCE steps over a multi-byte character by its first byte alone, so in
    // text that is not UTF-8 its reader and this one would see different
    // tags. Also no NUL, where JUCE's text ends.
    bool isUtf8WithoutNul (std::string_view text)
    {
        for (size_t i = 0; i < text.size();)
        {
            const auto c = (unsigned char) text[i];

            if (c == 0)
                return false;

            if (c < 0x80)
            {
                ++i;
                continue;
            }

            size_t extra = 0;
            uint32_t least = 0;

            if (c >= 0xc2 && c <= 0xdf)      { extra = 1; least = 0x80; }
            else if (c >= 0xe0 && c <= 0xef) { extra = 2; least = 0x800; }
            else if (c >= 0xf0 && c <= 0xf4) { extra = 3; least = 0x10000; }
            else                             return false;

            if (text.size() - i <= extra)
                return false;

            uint32_t code = c & (0x3fu >> extra);

            for (size_t k = 1; k <= extra; ++k)
            {
                const auto next = (unsigned char) text[i + k];

                if ((next & 0xc0) != 0x80)
                    return false;

                code = (code << 6) | (next & 0x3fu);
            }

            if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
                return false;

            i += extra + 1;
        }

        return true;
    }

    // One pass over the document, taking it as JUCE's reader does; where the
    // two could part ways, this one refuses.
    class Scan
    {
    public:
        Scan (std::string_view textToScan, unsigned long long& costSoFar, bool settingsFile)
            : text (textToScan), referenceCost (costSoFar), isSettingsFile (settingsFile)
        {
        }

        std::string run()
        {
            if (! isUtf8WithoutNul (text))
                return notASettingsFile;

            // The XML declaration, comments and processing instructions.
            if (! skipBetweenThings())
                return notASettingsFile;

            if (startsWith ("<!DOCTYPE"))
                return "it declares a document type";

            if (! startsWith ("<"))
                return notASettingsFile;

            if (auto problem = openElement(); ! problem.empty())
                return problem;

            // Until the outermost element closes; JUCE reads nothing after it.
            while (depth > 0)
            {
                if (! skipBetweenThings() || pos >= text.size())
                    return notASettingsFile;

                if (startsWith ("</"))
                {
                    // JUCE takes any end tag as the end of the open element.
                    if (! skipPast (">"))
                        return notASettingsFile;

                    --depth;
                }
                else if (startsWith ("<![CDATA["))
                {
                    pos += 9;

                    if (! skipPast ("]]>"))
                        return notASettingsFile;
                }
                else if (startsWith ("<!"))
                {
                    return notASettingsFile;
                }
                else if (startsWith ("<"))
                {
                    if (auto problem = openElement(); ! problem.empty())
                        return problem;
                }
                else
                {
                    // Text, up to the next tag.
                    while (pos < text.size() && text[pos] != '<')
                    {
                        if (text[pos] != '&')
                            ++pos;
                        else if (! skipReference())
                            return notASettingsFile;
                    }
                }
            }

            return {};
        }

    private:
        std::string_view text;
        size_t pos = 0;
        int depth = 0;
        size_t elements = 0, settings = 0;
        unsigned long long& referenceCost;
        const bool isSettingsFile;
        std::unordered_set<std::string_view> names;

        bool startsWith (std::string_view s) const { return text.substr (pos).starts_with (s); }

        bool skipPast (std::string_view end)
        {
            const auto at = text.find (end, pos);

            if (at == std::string_view::npos)
                return false;

            pos = at + end.size();
            return true;
        }

        // White space, comments and processing instructions, which JUCE steps
        // over before every tag and attribute; false when one is not closed.
        bool skipBetweenThings()
        {
            for (;;)
            {
                while (pos < text.size() && isSpace (text[pos]))
                    ++pos;

                if (startsWith ("<!--"))
                {
                    pos += 4;

                    if (! skipPast ("-->"))
                        return false;
                }
                else if (startsWith ("<?"))
                {
                    pos += 2;

                    if (! skipPast ("?>"))
                        return false;
                }
                else
                {
                    return true;
                }
            }
        }

        std::string_view readName()
        {
            const auto start = pos;

            while (pos < text.size() && isNameChar (text[pos]))
                ++pos;

            return text.substr (start, pos - start);
        }

        bool noteName (std::string_view name)
        {
            names.insert (name);
            return names.size() <= maxDistinctNames;
        }

        // A character reference ("&" at `pos`) that JUCE reads on its own:
        // one of the five names (in any case, as JUCE compares them), or a
        // number. Moves past it.
        bool skipReference()
        {
            ++pos;
            static constexpr std::array<std::string_view, 5> known { "amp;", "quot;", "apos;", "lt;", "gt;" };

            for (auto name : known)
            {
                if (text.size() - pos < name.size())
                    continue;

                bool same = true;

                for (size_t i = 0; i < name.size() && same; ++i)
                    same = (text[pos + i] | 0x20) == name[i] || text[pos + i] == name[i];

                if (same)
                {
                    pos += name.size();
                    return true;
                }
            }

            if (pos >= text.size() || text[pos] != '#')
                return false;

            ++pos;
            const bool hex = pos < text.size() && (text[pos] == 'x' || text[pos] == 'X');

            if (hex)
                ++pos;

            size_t digits = 0;

            for (; pos < text.size(); ++pos, ++digits)
            {
                const auto c = text[pos];
                const bool digit = (c >= '0' && c <= '9') || (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'));

                if (! digit)
                    break;
            }

            // JUCE reads at most 8 hexadecimal or 12 decimal digits.
            if (digits == 0 || digits > (hex ? 8u : 12u) || pos >= text.size() || text[pos] != ';')
                return false;

            ++pos;
            return true;
        }

        // An attribute's quoted value, `pos` at its quote. JUCE appends to
        // the value at each reference and between them, and each append
        // measures and copies what the value holds so far.
        std::string readQuotedValue()
        {
            const auto quote = text[pos++];
            const auto start = pos;
            unsigned long long references = 0;

            for (;;)
            {
                if (pos >= text.size())
                    return notASettingsFile;

                if (text[pos] == quote)
                    break;

                if (text[pos] != '&')
                    ++pos;
                else if (! skipReference())
                    return notASettingsFile;
                else
                    ++references;
            }

            referenceCost += references * (pos - start);
            ++pos;

            if (referenceCost > maxReferenceCost)
                return "its values hold more character references than a settings file";

            return {};
        }

        // A start tag, `pos` at its "<": its name and attributes, and the
        // element it opens (closed at once when the tag ends in "/>").
        std::string openElement()
        {
            ++pos;
            const auto name = readName();

            if (name.empty())
                return notASettingsFile;

            if (++depth > maxDepth)
                return "its elements nest more than " + std::to_string (maxDepth) + " deep";

            if (++elements > maxElements)
                return "it holds more than " + std::to_string (maxElements) + " elements";

            if (isSettingsFile && depth == 2 && ++settings > maxSettings)
                return "it holds more than " + std::to_string (maxSettings) + " settings";

            if (! noteName (name))
                return "it uses more than " + std::to_string (maxDistinctNames) + " different names";

            for (size_t attributes = 0;;)
            {
                if (! skipBetweenThings())
                    return notASettingsFile;

                if (startsWith ("/>"))
                {
                    pos += 2;
                    --depth;
                    return {};
                }

                if (startsWith (">"))
                {
                    ++pos;
                    return {};
                }

                const auto attribute = readName();

                if (attribute.empty())
                    return notASettingsFile;

                if (++attributes > maxAttributesPerElement)
                    return "an element holds more than " + std::to_string (maxAttributesPerElement) + " attributes";

                if (! noteName (attribute))
                    return "it uses more than " + std::to_string (maxDistinctNames) + " different names";

                if (! skipBetweenThings() || ! startsWith ("="))
                    return notASettingsFile;

                ++pos;

                if (! skipBetweenThings() || ! (startsWith ("\"") || startsWith ("'")))
                    return notASettingsFile;

                if (auto problem = readQuotedValue(); ! problem.empty())
                    return problem;
            }
        }
    };
}

std::string shapeProblem (std::string_view text, unsigned long long& referenceCost, bool isSettingsFile)
{
    return Scan (text, referenceCost, isSettingsFile).run();
}

} // namespace veltane::settings_document
