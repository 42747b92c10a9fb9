#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dummy_plugin.h"
#include "fake_host.h"

namespace clap_test {

// One dummy plug-in on one fake host, driven through the CLAP records only.
struct Fixture {
    explicit Fixture(HostConfig config = HostConfig::full());
    ~Fixture();

    FakeHost host;
    bool destroyed = false;
    DummyPlugin* plugin;
    const clap_plugin* p;

    bool init();
    bool activate(double rate = 48000, uint32_t minFrames = 32, uint32_t maxFrames = 512);
    bool start();
    bool createGui(bool floating = false);
    void destroy();

    template <typename T>
    const T* ext(const char* id) const {
        return static_cast<const T*>(p->get_extension(p, id));
    }
};

// One row: host configuration, what happened before, the call and what it
// must give: its answer, the host log, standard error, and which of the
// plug-in's own operations ran.
struct Case {
    std::string name = {};
    HostConfig host = HostConfig::full();
    std::function<void(Fixture&)> prior = {};
    std::function<std::string(Fixture&)> call = {};
    std::string returns = {};
    std::vector<LogEntry> logs = {};
    std::string stderrText = {};
    std::vector<std::string> ops = {};
    std::function<void(Fixture&)> after = {};
};

void runCases(const std::vector<Case>& cases);

// An audio-side call whose report waits for the main thread: nothing reaches
// the log during the call, the host is asked for a callback, and the report
// arrives when the host answers it with on_main_thread on its main thread.
std::function<std::string(Fixture&)> reportedOnMainThread(std::function<std::string(Fixture&)> call);

// Prior steps.
void initialised(Fixture& f);
void active(Fixture& f);
void processing(Fixture& f);
void withGui(Fixture& f);

std::string str(bool value);
std::string str(uint32_t value);

constexpr int hostFault = CLAP_LOG_HOST_MISBEHAVING;
constexpr int pluginFault = CLAP_LOG_PLUGIN_MISBEHAVING;

}  // namespace clap_test
