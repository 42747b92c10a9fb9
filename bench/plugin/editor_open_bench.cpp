// How long a user waits for the editor: from the editor's creation to the page
// showing its eight knobs, beside the time the processor itself takes to be
// created (createPluginFilter, which builds the first renderer). Needs a
// display: run under xvfb-run. Prints both times (fastest repetition) and
// their ratio.
//
//   CreateProcessor   createPluginFilter() and deleting the processor again
//   EditorToKnobs     createEditor() until the page has its eight knobs, then
//                     deleting the editor; one processor throughout

#include "plugin/generated_plugin.h"
#include "plugin/patch_web_view.h"
#include "plugin/veltane_patch.h"
#include "tests/common/patch_test_access.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

// Defined in juce_events without a public declaration in JUCE 7.
namespace juce { bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages); }

namespace
{
using VeltanePlugin = trel::plugin::GeneratedPlugin<Veltane>;

// Polls the page from inside it and reports once the knobs are there.
constexpr const char* knobWatchScript = R"js(
    const countKnobs = (root) => {
        let n = root.querySelectorAll ("rotary-knob").length;
        for (const e of root.querySelectorAll ("*")) if (e.shadowRoot) n += countKnobs (e.shadowRoot);
        return n;
    };
    const watchKnobs = () => { if (countKnobs (document) === 8) window.benchKnobsPresent(); else setTimeout (watchKnobs, 1); };
    setTimeout (watchKnobs, 0);
)js";

bool runMessagesUntil (const bool& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);

    while (! condition)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;

        if (! juce::dispatchNextMessageOnSystemQueue (true))
            std::this_thread::sleep_for (std::chrono::microseconds (100));
    }

    return true;
}

void CreateProcessor (benchmark::State& state)
{
    for (auto _ : state)
    {
        std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());
        benchmark::DoNotOptimize (processor.get());
    }
}

void EditorToKnobs (benchmark::State& state)
{
    std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());
    auto& plugin = dynamic_cast<VeltanePlugin&> (*processor);

    for (auto _ : state)
    {
        bool knobsPresent = false;
        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin.createEditorIfNeeded());

        auto* view = dynamic_cast<trel::PatchWebView*> (trel::PatchTestAccess::viewList (*plugin.patch).back());
        view->extraSetupCode = knobWatchScript;
        view->webView->bind ("benchKnobsPresent", [&] (const kit::value::ValueView&)
        {
            knobsPresent = true;
            return kit::value::Value();
        });

        if (! runMessagesUntil (knobsPresent))
        {
            state.SkipWithError ("the page never showed its knobs");
            break;
        }

        state.PauseTiming();
        editor.reset();
        state.ResumeTiming();
    }
}

class Reporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);

        for (auto& run : runs)
        {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;

            auto name = run.run_name.function_name;
            auto ms = run.GetAdjustedRealTime() * 1.0e3 / benchmark::GetTimeUnitMultiplier (run.time_unit);

            if (fastestMs.count (name) == 0 || ms < fastestMs[name])
                fastestMs[name] = ms;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();

        if (fastestMs.count ("CreateProcessor") != 0 && fastestMs.count ("EditorToKnobs") != 0)
            std::printf ("\nprocessor creation %.2f ms, editor to 8 knobs %.2f ms: %.2fx the processor's creation\n",
                         fastestMs["CreateProcessor"], fastestMs["EditorToKnobs"],
                         fastestMs["EditorToKnobs"] / fastestMs["CreateProcessor"]);
    }

private:
    std::map<std::string, double> fastestMs;
};
}

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    benchmark::RegisterBenchmark ("CreateProcessor", CreateProcessor)
        ->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (20)->Repetitions (3);
    benchmark::RegisterBenchmark ("EditorToKnobs", EditorToKnobs)
        ->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (20)->Repetitions (3);

    benchmark::Initialize (&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();
    return 0;
}
