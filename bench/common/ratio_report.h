#pragma once

// Running a set of benchmark variants so that their ratios mean something:
// every variant at every host block size, interleaved by size and repeated, and
// a console reporter that keeps each variant's fastest repetition and prints
// the ratios of one variant to its baselines at the end.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace bench_common
{

/// The host block sizes every ratio is measured at.
inline constexpr int blockSizes[] = { 16, 128, 512 };

/// The block size the speed goal is stated for, and the goal itself.
inline constexpr int goalBlockSize = 128;
inline constexpr double goalRatio = 1.10;

struct Variant
{
    const char* name;
    void (*function) (benchmark::State&);
};

/// Interleaved by block size and repeated, so that the variants of one size run
/// close together in time; the ratios use each variant's fastest repetition,
/// which is the least disturbed by other load on the machine.
inline void registerInterleaved (std::initializer_list<Variant> variants)
{
    for (int n : blockSizes)
        for (auto& v : variants)
            benchmark::RegisterBenchmark (v.name, v.function)->Arg (n)->Repetitions (5);
}

/// One baseline a variant is compared with, and how the ratio is labelled.
struct Baseline
{
    const char* name;
    const char* label;
};

/// Prints the usual table, then the ratios of this run: the subject's fastest CPU
/// time over each baseline's, per block size. The first baseline is the one the
/// speed goal is stated against.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    RatioReporter (const char* subjectName, std::initializer_list<Baseline> baselineList)
        : subject (subjectName), baselines (baselineList)
    {
    }

    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);

        for (auto& r : runs)
        {
            if (r.run_type != Run::RT_Iteration || r.error_occurred)
                continue;

            auto name = r.run_name.function_name + "/" + r.run_name.args;
            auto t = r.GetAdjustedCPUTime();

            if (auto found = times.find (name); found == times.end() || t < found->second)
                times[name] = t;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf ("\nRatios (fastest %s CPU time / fastest baseline CPU time, same run):\n", subject);

        for (int n : blockSizes)
        {
            const auto subjectTime = fastest (subject, n);
            std::vector<double> ratios;

            for (auto& b : baselines)
                if (auto t = fastest (b.name, n); t > 0)
                    ratios.push_back (subjectTime / t);

            // A line only where every variant ran.
            if (subjectTime <= 0 || ratios.size() != baselines.size())
                continue;

            std::printf ("  %3d frames: ", n);

            for (size_t i = 0; i < ratios.size(); ++i)
                std::printf ("%s%.3fx %s", i == 0 ? "" : ", ", ratios[i], baselines[i].label);

            std::printf ("%s\n", goalNote (n, ratios.front()));
        }
    }

private:
    const char* subject;
    std::vector<Baseline> baselines;
    std::map<std::string, double> times;

    /// The fastest CPU time of a variant at block size n, or 0 if it did not run.
    double fastest (const char* name, int n) const
    {
        auto found = times.find (std::string (name) + "/" + std::to_string (n));
        return found != times.end() ? found->second : 0.0;
    }

    /// Whether the goal is met, at the goal's block size only.
    static const char* goalNote (int n, double ratio)
    {
        if (n != goalBlockSize)
            return "";

        return ratio <= goalRatio ? "   (goal <= 1.10x: met)" : "   (goal <= 1.10x: NOT met)";
    }
};

/// Google Benchmark's usual main, reporting through `reporter`.
inline int runBenchmarks (int argc, char** argv, benchmark::BenchmarkReporter& reporter)
{
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace bench_common
