// Reading veltane-standalone's settings file: for each kind of document, the
// time to read one four times the size over the time for one of the size
// (about 4 when reading costs time in proportion to the size, 16 when it
// grows with its square), and the time per byte against a plain document of
// one long value. Each time is the fastest of several runs, the least
// disturbed by other load. Then, for the same kinds read by JUCE's reader
// alone, without the check before it, at sizes it reads within seconds; and
// how much larger than what was read a save of it is.

#include "apps/standalone/settings_store.h"
#include "apps/settings_documents.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

using veltane::test::nested;
using veltane::test::repeated;
using veltane::test::withAttributes;

namespace
{
    std::string document (const std::string& inner)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n  <VALUE name=\"windowX\" val=\"282\"/>\n"
               "  <VALUE name=\"audioSetup\">" + inner + "</VALUE>\n</PROPERTIES>\n";
    }

    std::string chains (size_t count, size_t depth)
    {
        return "<DEVICESETUP>" + repeated (nested (depth), count) + "</DEVICESETUP>";
    }

    std::string elementsWithAttributes (size_t count)
    {
        return "<DEVICESETUP>" + repeated (withAttributes (64, 64), count) + "</DEVICESETUP>";
    }

    std::string references (size_t values, size_t perValue)
    {
        return "<DEVICESETUP>" + repeated ("<MIDIINPUT name=\"" + repeated ("&#233;x", perValue) + "\"/>", values) + "</DEVICESETUP>";
    }

    double fastestSeconds (const std::function<void()>& work, int runs)
    {
        double best = 1e30;

        for (int i = 0; i < runs; ++i)
        {
            const auto start = std::chrono::steady_clock::now();
            work();
            best = std::min (best, std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
        }

        return best;
    }

    struct Kind
    {
        const char* name;
        std::function<std::string (size_t scale)> make;
        size_t scale;
    };

    juce::PropertiesFile::Options inMemory()
    {
        juce::PropertiesFile::Options options;
        options.doNotSave = true;
        options.millisecondsBeforeSaving = -1;
        return options;
    }

    double readSeconds (const std::string& text, juce::String& why)
    {
        const auto juceText = juce::String::fromUTF8 (text.data(), (int) text.size());
        return fastestSeconds ([&]
        {
            juce::PropertiesFile settings (juce::File(), inMemory());
            why = veltane::readSettingsText (juceText, settings);
        }, 5);
    }
}

int main()
{
    const juce::ScopedJuceInitialiser_GUI juce;

    const std::vector<Kind> kinds {
        { "one long value (the baseline)", [] (size_t n) { return document ("<DEVICESETUP name=\"" + std::string (n, 'a') + "\"/>"); }, 1 << 20 },
        { "chains nested 16 deep (read)", [] (size_t n) { return document (chains (n, 13)); }, 1000 },
        { "64 attributes on each element (read)", [] (size_t n) { return document (elementsWithAttributes (n)); }, 250 },
        { "values of references (read)", [] (size_t n) { return document (references (n, 50)); }, 250 },
        { "many MIDI inputs (read)", [] (size_t n) { return document ("<DEVICESETUP>" + repeated ("<MIDIINPUT name=\"x\"/>", n) + "</DEVICESETUP>"); }, 15000 },
        { "elements nested n deep (refused)", [] (size_t n) { return document (nested (n)); }, 100000 },
        { "n attribute names on one element (refused)", [] (size_t n) { return document (withAttributes (n, n)); }, 50000 },
        { "one value of n references (refused)", [] (size_t n) { return document ("<a v=\"" + repeated ("&amp;", n) + "\"/>"); }, 250000 },
    };

    std::printf ("%-44s %12s %12s %10s %14s\n", "kind", "bytes", "read (ms)", "4x / 1x", "per byte / base");
    double basePerByte = 0;

    for (auto& kind : kinds)
    {
        const auto small = kind.make (kind.scale), large = kind.make (kind.scale * 4);
        juce::String whySmall, whyLarge;
        const auto tSmall = readSeconds (small, whySmall), tLarge = readSeconds (large, whyLarge);
        const auto perByte = tLarge / (double) large.size();

        if (basePerByte == 0)
            basePerByte = perByte;

        std::printf ("%-44s %12zu %12.2f %10.2f %14.2f   %s\n", kind.name, large.size(), tLarge * 1000, tLarge / tSmall,
                     perByte / basePerByte, whyLarge.isEmpty() ? "read" : whyLarge.toRawUTF8());
    }

    // What the check keeps from JUCE's reader, at sizes it still reads.
    const std::vector<Kind> alone {
        { "JUCE alone: n attribute names on one element", [] (size_t n) { return document (withAttributes (n, n)); }, 5000 },
        { "JUCE alone: one value of n references", [] (size_t n) { return document ("<a v=\"" + repeated ("&amp;", n) + "\"/>"); }, 20000 },
    };

    for (auto& kind : alone)
    {
        const auto small = juce::String (kind.make (kind.scale)), large = juce::String (kind.make (kind.scale * 4));
        const auto tSmall = fastestSeconds ([&] { juce::parseXML (small); }, 3);
        const auto tLarge = fastestSeconds ([&] { juce::parseXML (large); }, 3);
        std::printf ("%-44s %12d %12.2f %10.2f\n", kind.name, large.getNumBytesAsUTF8() > 0 ? (int) large.getNumBytesAsUTF8() : 0,
                     tLarge * 1000, tLarge / tSmall);
    }

    // A save of the deepest document read, against its size as read.
    const auto folder = std::filesystem::temp_directory_path() / ("veltane-settings-bench-" + std::to_string (::getpid()));
    std::filesystem::create_directories (folder);

    for (size_t count : { (size_t) 1000, (size_t) 4000 })
    {
        const auto text = document (chains (count, 13));
        juce::PropertiesFile settings (juce::File(), inMemory());
        veltane::readSettingsText (juce::String::fromUTF8 (text.data(), (int) text.size()), settings);
        veltane::SettingsStore store (juce::File ((folder / "Veltane.settings").string()));
        store.save (settings);
        const auto saved = std::filesystem::file_size (folder / "Veltane.settings");
        std::printf ("save of %zu chains 16 deep: %zu bytes read, %zu written (%.2f times)\n", count, text.size(), (size_t) saved,
                     (double) saved / (double) text.size());
    }

    std::filesystem::remove_all (folder);
    return 0;
}
