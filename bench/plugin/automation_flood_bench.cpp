// An offline render far faster than real time with the editor open, as a
// host's bounce does it: a render thread sets every host parameter to a new
// value before each block and processes the block at once, while the message
// thread runs JUCE's loop (and with it the GLib pump, the client event queue's
// drains and the page's script calls). Needs a display: run under xvfb-run.
//
// The same render runs first without an editor, as the baseline. Printed:
//   - each render's speed as a multiple of real time, and their ratio (what
//     the open editor costs the render);
//   - the longest single call on the message thread during each render and
//     until the page has caught up (the goal: under 50 ms with the editor);
//   - how many values were set, and how many reached the page;
//   - whether the page ends with every knob on its parameter's final value,
//     and how long after the render's end it got there.
//
// Usage: bench_automation_flood [blocks] [frames per block]   (default 40000 x 256)

#include "bench/common/automation_values.h"
#include "plugin/generated_plugin.h"
#include "plugin/patch_web_view.h"
#include "plugin/veltane_patch.h"
#include "patch/patch_parameter.h"
#include "patch/patch_renderer.h"
#include "tests/common/patch_test_access.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

// Defined in juce_events without a public declaration in JUCE 7.
namespace juce { bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages); }

namespace
{
using VeltanePlugin = trel::plugin::GeneratedPlugin<Veltane>;
using Clock = std::chrono::steady_clock;
constexpr double sampleRate = 44100.0;

double millisecondsBetween (Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli> (b - a).count();
}

/// The message thread's loop, one JUCE message at a time, remembering the
/// longest single dispatch.
struct MessageThread
{
    double longestMs = 0, busyMs = 0;

    /// Runs messages until the condition holds or the limit passes.
    bool runUntil (const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds (120))
    {
        const auto deadline = Clock::now() + limit;

        while (! condition())
        {
            if (Clock::now() > deadline)
                return false;

            const auto start = Clock::now();
            const bool dispatched = juce::dispatchNextMessageOnSystemQueue (true);
            const auto ms = millisecondsBetween (start, Clock::now());
            longestMs = std::max (longestMs, ms);

            if (dispatched)
                busyMs += ms;
            else
                std::this_thread::sleep_for (std::chrono::microseconds (100));
        }

        return true;
    }
};

struct RenderResult
{
    double seconds = 0, timesRealTime = 0, longestCallMs = 0, busyMs = 0;
};

/// Renders `blocks` blocks on a thread of its own, with a value on every host
/// parameter before each, while this (the message) thread runs JUCE's loop.
RenderResult render (VeltanePlugin& plugin, MessageThread& messages, uint32_t blocks, int frames)
{
    messages.longestMs = 0;
    messages.busyMs = 0;
    std::atomic<bool> done { false };
    const auto start = Clock::now();
    Clock::time_point end;

    std::thread renderThread ([&]
    {
        juce::AudioBuffer<float> buffer (2, frames);
        juce::MidiBuffer midi;

        for (uint32_t b = 0; b < blocks; ++b)
        {
            for (uint32_t p = 0; p < plugin.hostParameters.size(); ++p)
                plugin.hostParameters[p]->setValue (static_cast<float> (veltane::bench::proportionFor (b, p)));

            for (int c = 0; c < 2; ++c)
                for (int f = 0; f < frames; ++f)
                    buffer.setSample (c, f, 0.25f * std::sin (0.01f * static_cast<float> (f + c)));

            plugin.processBlock (buffer, midi);
        }

        end = Clock::now();
        done = true;
    });

    messages.runUntil ([&] { return done.load(); }, std::chrono::hours (1));
    renderThread.join();

    RenderResult result;
    result.seconds = millisecondsBetween (start, end) / 1000.0;
    result.timesRealTime = (double (blocks) * frames / sampleRate) / result.seconds;
    result.longestCallMs = messages.longestMs;
    result.busyMs = messages.busyMs;
    return result;
}

/// Reads the page: evaluates an expression and waits for its JSON text.
struct PageReader
{
    explicit PageReader (trel::PatchWebView& v) : view (v)
    {
        view.webView->bind ("benchReport", [this] (const kit::value::ValueView& args)
        {
            if (args.isArray() && args.size() == 2 && args[0].isInt() && args[1].isString())
                answers[args[0].getInt64()] = std::string (args[1].getString());

            return kit::value::Value();
        });
    }

    std::optional<std::string> evaluate (MessageThread& messages, const std::string& expression)
    {
        const auto id = ++lastID;
        view.webView->evaluateJavascript (
            "window.benchDeepQuery = window.benchDeepQuery || function (s, root = document) {"
            "  const found = [...root.querySelectorAll (s)];"
            "  for (const e of root.querySelectorAll ('*')) if (e.shadowRoot) found.push (...window.benchDeepQuery (s, e.shadowRoot));"
            "  return found; };"
            "window.benchReport (" + std::to_string (id) + ", (() => { try { return JSON.stringify (" + expression + ") ?? 'null'; }"
            " catch (e) { return JSON.stringify ({ error: String (e) }); } })());");

        if (! messages.runUntil ([&] { return answers.count (id) != 0; }, std::chrono::seconds (10)))
            return {};

        return answers[id];
    }

    trel::PatchWebView& view;
    std::map<int64_t, std::string> answers;
    int64_t lastID = 0;
};

int run (uint32_t blocks, int frames)
{
    std::unique_ptr<juce::AudioProcessor> owner (createPluginFilter());
    auto* plugin = dynamic_cast<VeltanePlugin*> (owner.get());

    if (plugin == nullptr)
    {
        std::printf ("no processor\n");
        return 1;
    }

    MessageThread messages;
    plugin->prepareToPlay (sampleRate, frames);

    if (! messages.runUntil ([&]
        {
            auto r = plugin->patch->getRenderer();
            return r != nullptr && plugin->patch->canPlay() && r->playbackParams.blockSize == uint32_t (frames);
        }))
    {
        std::printf ("the renderer for %d frames never came\n", frames);
        return 1;
    }

    const auto baseline = render (*plugin, messages, blocks, frames);

    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());

    if (editor == nullptr)
    {
        std::printf ("no editor\n");
        return 1;
    }

    editor->addToDesktop (0);
    editor->setVisible (true);

    trel::PatchWebView* view = nullptr;

    for (auto* v : trel::PatchTestAccess::viewList (*plugin->patch))
        if (auto* w = dynamic_cast<trel::PatchWebView*> (v))
            view = w;

    if (view == nullptr)
    {
        std::printf ("no web view\n");
        return 1;
    }

    PageReader page (*view);
    const auto pageStart = Clock::now();

    if (! messages.runUntil ([&] { return page.evaluate (messages, "window.benchDeepQuery ('rotary-knob').length") == "8"; }))
    {
        std::printf ("the page never showed its knobs\n");
        return 1;
    }

    // Counts what reaches the page's receiver from here on.
    page.evaluate (messages, "(() => { const deliver = window.trel_deliverMessageFromServer;"
                             "  window.benchDelivered = 0;"
                             "  window.trel_deliverMessageFromServer = (m) => { ++window.benchDelivered; return deliver (m); };"
                             "  return true; })()");

    std::printf ("page with 8 knobs after %.0f ms\n", millisecondsBetween (pageStart, Clock::now()));

    const auto flood = render (*plugin, messages, blocks, frames);
    const auto renderEnd = Clock::now();

    // The final values: what each patch parameter holds after the last block.
    auto renderer = plugin->patch->getRenderer();
    std::string check = "[";

    for (auto& p : renderer->parameterList)
    {
        const auto& props = p->properties;
        const double tolerance = 0.01 * std::abs (props.max - props.min);   // the knobs round for display
        check += (check.size() > 1 ? ", " : "") + std::string ("Math.abs (Number (window.benchDeepQuery ('rotary-knob#")
                 + std::string (props.endpointID) + "')[0].value) - (" + std::to_string (p->getValue()) + ")) <= "
                 + std::to_string (tolerance);
    }

    check += "].every (Boolean)";

    const bool onFinalValues = messages.runUntil ([&] { return page.evaluate (messages, check) == "true"; },
                                                  std::chrono::seconds (60));
    const auto settledMs = millisecondsBetween (renderEnd, Clock::now());

    if (! onFinalValues)
    {
        std::printf ("the page shows %s\nthe parameters hold", page.evaluate (messages, "window.benchDeepQuery ('rotary-knob')"
                     ".map ((k) => k.id + '=' + k.value).join (' ')").value_or ("?").c_str());

        for (auto& p : renderer->parameterList)
            std::printf (" %s=%g", std::string (p->properties.endpointID).c_str(), p->getValue());

        std::printf ("\n");
    }
    const auto longestOverall = std::max (flood.longestCallMs, messages.longestMs);
    const auto delivered = page.evaluate (messages, "window.benchDelivered").value_or ("?");

    const auto valuesSet = uint64_t (blocks) * plugin->hostParameters.size();

    std::printf ("\n%u blocks of %d frames (%.1f s of audio), a value on each of %zu parameters before every block\n",
                 blocks, frames, blocks * double (frames) / sampleRate, plugin->hostParameters.size());
    std::printf ("without editor: %.2f s, %.0fx real time, longest message-thread call %.2f ms, message thread busy %.0f ms\n",
                 baseline.seconds, baseline.timesRealTime, baseline.longestCallMs, baseline.busyMs);
    std::printf ("editor open:    %.2f s, %.0fx real time, longest message-thread call %.2f ms (%.2f ms until the page caught up),"
                 " message thread busy %.0f ms\n",
                 flood.seconds, flood.timesRealTime, flood.longestCallMs, longestOverall, flood.busyMs);
    std::printf ("render time with the editor open / without: %.2fx\n", flood.seconds / baseline.seconds);
    std::printf ("values set: %llu; messages delivered to the page: %s\n",
                 static_cast<unsigned long long> (valuesSet), delivered.c_str());
    std::printf ("page on the final values: %s (%.0f ms after the render's end)\n",
                 onFinalValues ? "yes" : "NO", settledMs);

    editor.reset();
    messages.runUntil ([] { return false; }, std::chrono::seconds (0));
    return onFinalValues ? 0 : 2;
}
}

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    const uint32_t blocks = argc > 1 ? static_cast<uint32_t> (std::strtoul (argv[1], nullptr, 10)) : 40000;
    const int frames = argc > 2 ? std::atoi (argv[2]) : 256;
    return run (std::max (blocks, 1u), std::clamp (frames, 16, 4096));
}
