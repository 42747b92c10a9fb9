// One process call carrying thousands of events of one kind, as a host may
// send them: note and MIDI events (for which veltane-clap has no port) against
// the same number of parameter events (the baseline, run beside them,
// interleaved). Printed: the median of each kind's call by the audio thread's
// CPU time, and the ratios to the parameter events.
//
// Goal: events the plug-in has no port for cost no more than parameter events
// (a ratio of at most 1).

#include "support/timed_main_loop.h"
#include "clap_host/support/test_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{
    constexpr uint32_t frames = 512;
    constexpr int rounds = 15;

    const char* const parameterIDs[] = { "drive", "outGain", "wowRate", "wowDepth",
                                         "flutterRate", "flutterDepth", "noise", "tone" };

    enum class Kind { parameters, notes, midi };

    clap_test::InputEvents makeBlock (Kind kind, uint32_t count)
    {
        clap_test::InputEvents events;

        for (uint32_t i = 0; i < count; ++i)
        {
            const auto time = static_cast<uint32_t> (uint64_t (i) * frames / count);

            if (kind == Kind::parameters)
                events.addParamValue (time, clap_test::clapId (parameterIDs[i % 8]), double (i % 1000) / 1000.0);
            else if (kind == Kind::notes)
                events.addNote (time, i % 2 == 0 ? CLAP_EVENT_NOTE_ON : CLAP_EVENT_NOTE_OFF, int16_t (i % 16), int16_t (i % 128), 0.8);
            else
                events.addMidi (time, uint8_t (0x90 | (i % 16)), uint8_t (i % 128), 100);
        }

        return events;
    }

    double median (std::vector<double> v)
    {
        std::sort (v.begin(), v.end());
        return v[v.size() / 2];
    }
}

int main()
{
    clap_test::TestHost host;
    clap_test::Instance instance (host);

    if (instance.plugin == nullptr || ! instance.activate (48000.0, 1, frames))
    {
        std::fprintf (stderr, "the plug-in did not load\n");
        return 1;
    }

    std::vector<float> in (frames, 0.1f), outL (frames), outR (frames);

    for (uint32_t count : { 4000u, 16000u })
    {
        const Kind kinds[] = { Kind::parameters, Kind::notes, Kind::midi };
        const clap_test::InputEvents blocks[] = { makeBlock (Kind::parameters, count), makeBlock (Kind::notes, count),
                                                  makeBlock (Kind::midi, count) };
        std::vector<double> times[3];

        for (int r = 0; r < rounds; ++r)
            for (size_t k = 0; k < std::size (kinds); ++k)
            {
                const auto start = clap_bench::threadCPUMilliseconds();
                instance.process (in.data(), in.data(), outL.data(), outR.data(), frames, &blocks[k]);
                times[k].push_back (clap_bench::threadCPUMilliseconds() - start);
            }

        const double params = median (times[0]), notes = median (times[1]), midi = median (times[2]);
        std::printf ("%5u events in one block, median CPU per call: parameters %.3f ms, notes %.3f ms, MIDI %.3f ms\n",
                     count, params, notes, midi);
        std::printf ("%5u events: ratio to parameter events: notes %.2f, MIDI %.2f (goal: at most 1)\n",
                     count, notes / params, midi / params);
    }

    return 0;
}
