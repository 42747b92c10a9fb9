/*
 * Runs table-driven CLAP tests. Each Case gets a fresh Fixture, runs its prior steps and clears
 * every record. Its call then runs under a stderr capture, and the answer, host log, standard
 * error and plug-in ops are compared with the row. Fixture reaches the plug-in only through its
 * clap_plugin record. The prior helpers chain init, activate and start_processing, so each state
 * builds on the one before.
 */
#include "checked_fixture.h"

#include <gtest/gtest.h>

#include "stderr_capture.h"

namespace clap_test {

Fixture::Fixture(HostConfig config)
    : host(std::move(config)), plugin(new DummyPlugin(host.record(), &destroyed)), p(plugin->clapPlugin()) {}

// The plug-in's destructor sets destroyed, so a case whose call already destroyed the plug-in is
// not destroyed twice. Otherwise both thread claims are forced on so that the final destroy passes
// the host's thread answers.
Fixture::~Fixture() {
    if (destroyed)
        return;
    host.claimsMainThread = true;
    host.claimsAudioThread = true;
    destroy();
}

bool Fixture::init() { return p->init(p); }
bool Fixture::activate(double rate, uint32_t minFrames, uint32_t maxFrames) {
    return p->activate(p, rate, minFrames, maxFrames);
}
bool Fixture::start() { return p->start_processing(p); }
bool Fixture::createGui(bool floating) {
    // A floating window passes a null api, which the dummy records as "null".
    return ext<clap_plugin_gui>(CLAP_EXT_GUI)->create(p, floating ? nullptr : CLAP_WINDOW_API_X11, floating);
}
void Fixture::destroy() { p->destroy(p); }

void runCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.host);
        if (c.prior)
            c.prior(f);
        // Clearing after prior leaves only what the call itself did to compare.
        f.host.clearRecords();
        f.plugin->ops.clear();
        f.plugin->tee.clear();

        StderrCapture capture;
        const std::string returned = c.call(f);
        const std::string err = capture.finish();

        EXPECT_EQ(returned, c.returns);
        EXPECT_EQ(f.host.logs(), c.logs);
        EXPECT_EQ(err, c.stderrText);
        // Once destroyed, the plug-in object is gone, so its ops cannot be read.
        if (!f.destroyed) {
            EXPECT_EQ(f.plugin->ops, c.ops);
        }
        if (c.after)
            c.after(f);
    }
}

std::function<std::string(Fixture&)> reportedOnMainThread(std::function<std::string(Fixture&)> call) {
    return [call](Fixture& f) {
        const int callbacksBefore = f.host.requestCallbacks.load();
        const std::string returned = call(f);
        EXPECT_TRUE(f.host.logs().empty()) << "reported during the audio-side call";
        EXPECT_GT(f.host.requestCallbacks.load(), callbacksBefore) << "no callback asked for";
        const bool claimedMain = f.host.claimsMainThread;
        f.host.claimsMainThread = true;
        f.p->on_main_thread(f.p);
        f.host.claimsMainThread = claimedMain;
        return returned;
    };
}

void initialised(Fixture& f) { ASSERT_TRUE(f.init()); }
void active(Fixture& f) {
    initialised(f);
    ASSERT_TRUE(f.activate());
}
void processing(Fixture& f) {
    active(f);
    ASSERT_TRUE(f.start());
}
void withGui(Fixture& f) {
    initialised(f);
    ASSERT_TRUE(f.createGui());
}

std::string str(bool value) { return value ? "true" : "false"; }
std::string str(uint32_t value) { return std::to_string(value); }

}  // namespace clap_test
