// The host proxy: which host extensions it asks for and in what order, the
// draft fallbacks, and the rule every call into a host extension follows.

#include <gtest/gtest.h>

#include "support/checked_fixture.h"

using namespace clap_test;

// The first scope's default host answers to every final id, so the query list equals finalIds
// exactly and no draft id is asked for. The second host offers nothing, so each of the four
// extensions that has a draft id is followed in the list by that draft id.
TEST(CheckedHostProxy, AsksForEveryExtensionOnceInOrderWithDraftFallbacks) {
    // EXPECT_EQ compares the vectors element by element, so the proxy must query in exactly this
    // order, each id once.
    const std::vector<std::string> finalIds = {
        "clap.log",          "clap.thread-check",      "clap.thread-pool",         "clap.audio-ports",
        "clap.audio-ports-config", "clap.note-ports",  "clap.timer-support",       "clap.posix-fd-support",
        "clap.resource-directory/1", "clap.latency",   "clap.gui",                 "clap.params",
        "clap.track-info/1", "clap.state",             "clap.note-name",           "clap.remote-controls/2",
        "clap.voice-info",   "clap.context-menu/1",    "clap.preset-load/2"};
    {
        SCOPED_TRACE("a host with every final id");
        Fixture f;
        initialised(f);
        EXPECT_EQ(f.host.queried(), finalIds);
        EXPECT_NE(f.plugin->hostProxy().hostContextMenu(), nullptr);
    }
    {
        SCOPED_TRACE("a host with none of them asks for every draft id as well");
        HostConfig config;
        // Clearing offered is not enough for the log and thread check, which the config carries as
        // separate switches; both are turned off so that the null checks below hold.
        config.offered.clear();
        config.log = false;
        config.threadCheck = ThreadCheck::none;
        Fixture f(config);
        initialised(f);
        // Each draft id goes right after its final id. For example, "clap.track-info/1" is
        // followed by "clap.track-info.draft/1" before "clap.state" comes. The context menu's
        // draft is /0 while its final id is /1.
        std::vector<std::string> expected;
        for (const auto& id : finalIds) {
            expected.push_back(id);
            if (id == "clap.track-info/1")
                expected.push_back("clap.track-info.draft/1");
            if (id == "clap.remote-controls/2")
                expected.push_back("clap.remote-controls.draft/2");
            if (id == "clap.context-menu/1")
                expected.push_back("clap.context-menu.draft/0");
            if (id == "clap.preset-load/2")
                expected.push_back("clap.preset-load.draft/2");
        }
        EXPECT_EQ(f.host.queried(), expected);
        const auto& proxy = f.plugin->hostProxy();
        // Nothing was offered, so every resolved pointer stays null, the draft-backed track info
        // and context menu included.
        EXPECT_EQ(proxy.hostLog(), nullptr);
        EXPECT_EQ(proxy.hostThreadCheck(), nullptr);
        EXPECT_EQ(proxy.hostContextMenu(), nullptr);
        EXPECT_EQ(proxy.hostTrackInfo(), nullptr);
    }
}

// For each extension the host offers only the draft id; the proxy must still hold a non-null table
// for it.
TEST(CheckedHostProxy, DraftOnlyHostsAreUsedThroughTheirDraftTables) {
    struct DraftCase {
        std::string finalId, draftId;
        // A capture-free lambda converts to a plain function pointer, so each case can carry its
        // own getter behind one signature returning const void*.
        const void* (*pointer)(const clap::checked::HostProxy&);
    };
    const std::vector<DraftCase> cases = {
        {CLAP_EXT_CONTEXT_MENU, CLAP_EXT_CONTEXT_MENU_COMPAT,
         [](const clap::checked::HostProxy& p) -> const void* { return p.hostContextMenu(); }},
        {CLAP_EXT_TRACK_INFO, CLAP_EXT_TRACK_INFO_COMPAT,
         [](const clap::checked::HostProxy& p) -> const void* { return p.hostTrackInfo(); }},
        {CLAP_EXT_REMOTE_CONTROLS, CLAP_EXT_REMOTE_CONTROLS_COMPAT,
         [](const clap::checked::HostProxy& p) -> const void* { return p.hostRemoteControls(); }},
        {CLAP_EXT_PRESET_LOAD, CLAP_EXT_PRESET_LOAD_COMPAT,
         [](const clap::checked::HostProxy& p) -> const void* { return p.hostPresetLoad(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.draftId);
        Fixture f(HostConfig::full().without(c.finalId).with(c.draftId));
        initialised(f);
        EXPECT_NE(c.pointer(f.plugin->hostProxy()), nullptr);
    }

    // The draft context menu is really called.
    Fixture f(HostConfig::full().without(CLAP_EXT_CONTEXT_MENU).with(CLAP_EXT_CONTEXT_MENU_COMPAT));
    initialised(f);
    // The records are emptied after init so that calls() below holds only what perform does.
    f.host.clearRecords();
    clap_context_menu_target target{CLAP_CONTEXT_MENU_TARGET_KIND_PARAM, 42};
    // The host records exactly one call, "context_menu.perform(3)", which shows the action id 3
    // went through the draft table.
    EXPECT_TRUE(f.plugin->hostProxy().contextMenuPerform(&target, 3));
    EXPECT_EQ(f.host.calls(), std::vector<std::string>{"context_menu.perform(3)"});
}

TEST(CheckedHostProxy, AHostWithoutGetExtensionOffersNothing) {
    HostConfig config = HostConfig::full();
    // The host structure then has no get_extension function, so the proxy can resolve no extension
    // at all.
    config.getExtension = false;
    Fixture f(config);
    initialised(f);
    const auto& proxy = f.plugin->hostProxy();
    EXPECT_EQ(proxy.hostLog(), nullptr);
    EXPECT_EQ(proxy.hostParams(), nullptr);
    // With no thread-check extension, isMainThread falls back to true rather than refusing.
    EXPECT_FALSE(proxy.canUseThreadCheck());
    EXPECT_TRUE(proxy.isMainThread());
}

TEST(CheckedHostProxy, ADetachedProxyCallsNoHostFunction) {
    // Once the host has let go of the plug-in, nothing may reach it: not the
    // extensions, not the log, not its thread test, not a callback request.
    for (bool partial : {false, true}) {
        // The partial run checks that detach also silences the paths that would otherwise log
        // "partially implemented".
        SCOPED_TRACE(partial ? "a host with partial extensions" : "a host with every extension");
        HostConfig config = HostConfig::full();
        if (partial)
            config.partialOf(CLAP_EXT_TIMER_SUPPORT).partialOf(CLAP_EXT_PARAMS).partialOf(CLAP_EXT_STATE);
        Fixture f(config);
        initialised(f);
        f.host.clearRecords();
        // The count is read after clearRecords, so the final comparison sees only requests made
        // after detach.
        const int callbacksBefore = f.host.requestCallbacks.load();
        // Off the main thread, a live proxy would log wrong-thread faults (see the table below). A
        // detached one must log nothing and must not even ask the host's thread test.
        f.host.claimsMainThread = false;

        auto& proxy = f.plugin->hostProxy();
        proxy.detach();
        EXPECT_TRUE(proxy.isDetached());

        clap_id id = 0;
        clap_track_info_t info{};
        clap_context_menu_target target{};
        // Calls that return bool report false once detached, even with a full host.
        EXPECT_FALSE(proxy.timerSupportRegister(20, &id));
        EXPECT_FALSE(proxy.timerSupportUnregister(7));
        EXPECT_FALSE(proxy.posixFdSupportRegister(5, 7));
        EXPECT_FALSE(proxy.posixFdSupportUnregister(5));
        proxy.paramsRescan(CLAP_PARAM_RESCAN_ALL);
        proxy.paramsRequestFlush();
        proxy.latencyChanged();
        proxy.stateMarkDirty();
        EXPECT_FALSE(proxy.trackInfoGet(&info));
        EXPECT_FALSE(proxy.contextMenuCanPopup());
        EXPECT_FALSE(proxy.contextMenuPopup(&target, 0, 1, 2));
        EXPECT_FALSE(proxy.guiRequestResize(715, 400));
        proxy.requestCallback();
        proxy.ensureMainThread("state.mark_dirty");
        proxy.log(CLAP_LOG_HOST_MISBEHAVING, "to standard error");
        EXPECT_FALSE(proxy.canUseThreadCheck());

        // Calls, logs and callback requests are all checked, since each of them reaches the host
        // by a different route.
        EXPECT_TRUE(f.host.calls().empty());
        EXPECT_TRUE(f.host.logs().empty());
        EXPECT_EQ(f.host.requestCallbacks.load(), callbacksBefore);
    }
}

namespace {

// A call into the host extension, through the proxy.
using ProxyCall = std::function<std::string(clap::checked::HostProxy&)>;

// Builds one table row. Setup initialises the plug-in, then sets claimsMainThread to !offMain. The
// action runs the proxy call and yields its string. The check compares every call the host
// recorded with hostCalls. The two fields after logs are left empty here.
Case hostCall(std::string name, HostConfig config, bool offMain, ProxyCall call, std::string returns,
              std::vector<LogEntry> logs, std::vector<std::string> hostCalls) {
    return {std::move(name),
            std::move(config),
            [offMain](Fixture& f) {
                initialised(f);
                f.host.claimsMainThread = !offMain;
            },
            [call](Fixture& f) { return call(f.plugin->hostProxy()); },
            std::move(returns),
            std::move(logs),
            "",
            {},
            [hostCalls](Fixture& f) { EXPECT_EQ(f.host.calls(), hostCalls); }};
}

// For example, "timer_support.register_timer" gives "...clap_host_timer_support.register_timer()
// on wrong thread! It must be called on main thread!".
std::string wrongThread(const std::string& name) {
    return "Plugin called the method clap_host_" + name + "() on wrong thread! It must be called on main thread!";
}

}  // namespace

// The rule the table shows has four parts. On the main thread, a full extension is called with no
// log. Off it, the call still reaches the host and its result comes back, but a pluginFault
// wrong-thread entry is logged. A partial extension logs a hostFault, is not called, and yields
// false or 0. A missing extension yields the same with no log. request_flush skips the thread
// check, and an incomplete or missing gui stays silent.
TEST(CheckedHostProxy, CallsIntoHostExtensionsFollowOneRule) {
    // full is a function pointer, so each full() is a fresh config that partialOf or without can
    // change without touching other rows.
    auto full = HostConfig::full;
    const ProxyCall registerTimer = [](auto& p) {
        clap_id id = 0;
        const bool registered = p.timerSupportRegister(20, &id);
        // The result reads "true 7" when the fake host hands out id 7, and "false 0" when the call
        // is refused and id keeps its zero start.
        return str(registered) + " " + str(id);
    };
    const ProxyCall unregisterTimer = [](auto& p) { return str(p.timerSupportUnregister(7)); };
    const ProxyCall registerFd = [](auto& p) { return str(p.posixFdSupportRegister(5, 7)); };
    const ProxyCall unregisterFd = [](auto& p) { return str(p.posixFdSupportUnregister(5)); };
    // Calls returning void yield an empty string, which matches the rows' "" returns.
    const ProxyCall rescan = [](auto& p) {
        p.paramsRescan(CLAP_PARAM_RESCAN_VALUES);
        return std::string();
    };
    const ProxyCall requestFlush = [](auto& p) {
        p.paramsRequestFlush();
        return std::string();
    };
    const ProxyCall latencyChanged = [](auto& p) {
        p.latencyChanged();
        return std::string();
    };
    const ProxyCall markDirty = [](auto& p) {
        p.stateMarkDirty();
        return std::string();
    };
    const ProxyCall trackInfo = [](auto& p) {
        clap_track_info_t info{};
        return str(p.trackInfoGet(&info));
    };
    const ProxyCall canPopup = [](auto& p) { return str(p.contextMenuCanPopup()); };
    const ProxyCall popup = [](auto& p) {
        clap_context_menu_target target{};
        return str(p.contextMenuPopup(&target, 0, 10, 20));
    };
    const ProxyCall resize = [](auto& p) { return str(p.guiRequestResize(715, 400)); };
    // These texts are shared by several rows and must match the logged text exactly.
    const char* timerPartial = "clap_timer_support is partially implemented";
    const char* fdPartial = "clap_posix_fd_support is partially implemented";
    const char* paramsPartial = "clap_host_params is partially implemented";
    const char* menuPartial = "clap_host_context_menu is partially implemented";

    // Rows with no expected log and no host call, such as "no host timers", confirm that a missing
    // extension is refused silently.
    runCases({
        hostCall("timer register", full(), false, registerTimer, "true 7", {}, {"register_timer(20)"}),
        hostCall("timer register off the main thread", full(), true, registerTimer, "true 7",
                 {{pluginFault, wrongThread("timer_support.register_timer")}}, {"register_timer(20)"}),
        hostCall("timer register, partial host", full().partialOf(CLAP_EXT_TIMER_SUPPORT), false, registerTimer,
                 "false 0", {{hostFault, timerPartial}}, {}),
        hostCall("timer unregister, partial host", full().partialOf(CLAP_EXT_TIMER_SUPPORT), false, unregisterTimer,
                 "false", {{hostFault, timerPartial}}, {}),
        hostCall("timer register, no host timers", full().without(CLAP_EXT_TIMER_SUPPORT), false, registerTimer,
                 "false 0", {}, {}),
        hostCall("timer unregister off the main thread", full(), true, unregisterTimer, "true",
                 {{pluginFault, wrongThread("timer_support.unregister_timer")}}, {"unregister_timer(7)"}),
        hostCall("fd register off the main thread", full(), true, registerFd, "true",
                 {{pluginFault, wrongThread("posix_fd_support.register")}}, {"register_fd(5,7)"}),
        hostCall("fd unregister off the main thread", full(), true, unregisterFd, "true",
                 {{pluginFault, wrongThread("posix_fd_support.unregister")}}, {"unregister_fd(5)"}),
        hostCall("fd register, partial host", full().partialOf(CLAP_EXT_POSIX_FD_SUPPORT), false, registerFd, "false",
                 {{hostFault, fdPartial}}, {}),
        hostCall("params rescan off the main thread", full(), true, rescan, "",
                 {{pluginFault, wrongThread("params.rescan")}}, {"params.rescan(1)"}),
        hostCall("params rescan, partial host", full().partialOf(CLAP_EXT_PARAMS), false, rescan, "",
                 {{hostFault, paramsPartial}}, {}),
        hostCall("params rescan, no host params", full().without(CLAP_EXT_PARAMS), false, rescan, "", {}, {}),
        hostCall("request_flush from any thread has no thread check", full(), true, requestFlush, "", {},
                 {"params.request_flush"}),
        hostCall("latency changed off the main thread", full(), true, latencyChanged, "",
                 {{pluginFault, wrongThread("latency.changed")}}, {"latency.changed"}),
        hostCall("latency changed, partial host", full().partialOf(CLAP_EXT_LATENCY), false, latencyChanged, "",
                 {{hostFault, "clap_host_latency is partially implemented"}}, {}),
        hostCall("mark dirty", full(), false, markDirty, "", {}, {"state.mark_dirty"}),
        hostCall("mark dirty, partial host", full().partialOf(CLAP_EXT_STATE), false, markDirty, "",
                 {{hostFault, "clap_host_state is partially implemented"}}, {}),
        hostCall("track info off the main thread", full(), true, trackInfo, "true",
                 {{pluginFault, wrongThread("track_info.get")}}, {"track_info.get"}),
        hostCall("track info, partial host", full().partialOf(CLAP_EXT_TRACK_INFO), false, trackInfo, "false",
                 {{hostFault, "clap_host_track_info is partially implemented"}}, {}),
        hostCall("context menu can_popup off the main thread", full(), true, canPopup, "true",
                 {{pluginFault, wrongThread("context_menu.can_popup")}}, {"context_menu.can_popup"}),
        hostCall("context menu popup", full(), false, popup, "true", {}, {"context_menu.popup(0,10,20)"}),
        hostCall("context menu, partial host", full().partialOf(CLAP_EXT_CONTEXT_MENU), false, canPopup, "false",
                 {{hostFault, menuPartial}}, {}),
        hostCall("gui resize request off the main thread", full(), true, resize, "true",
                 {{pluginFault, wrongThread("gui.request_resize")}}, {"gui.request_resize(715,400)"}),
        hostCall("gui resize request without request_resize: silent", full().partialOf(CLAP_EXT_GUI), false, resize,
                 "false", {}, {}),
        hostCall("gui resize request without a host gui: silent", full().without(CLAP_EXT_GUI), false, resize,
                 "false", {}, {}),
    });
}

TEST(CheckedHostProxy, APartialParamsExtensionMetOnTheAudioSideIsReportedFromTheMainThread) {
    // request_flush may be asked for on the audio thread: the report of the
    // partial extension waits for the host's main-thread callback.
    runCases({
        {"request_flush, partial host", HostConfig::full().partialOf(CLAP_EXT_PARAMS),
         [](Fixture& f) {
             initialised(f);
             // The host's thread test answers "not main" here, which puts the call on the audio
             // side.
             f.host.claimsMainThread = false;
         },
         reportedOnMainThread([](Fixture& f) {
             f.plugin->hostProxy().paramsRequestFlush();
             return std::string();
         }),
         "", {{hostFault, "clap_host_params is partially implemented"}}, "", {"onMainThread"},
         [](Fixture& f) { EXPECT_TRUE(f.host.calls().empty()); }},
    });
}

TEST(CheckedHostProxy, ContextMenuBuilderReachesItsOperations) {
    // builder() exposes this object as a C clap_context_menu_builder whose add_item and supports
    // reach the overrides below, as the host's populateMenu shows.
    struct Recorder : clap::checked::ContextMenuBuilder {
        std::vector<std::string> items;
        bool addItem(clap_context_menu_item_kind_t kind, const void* data) override {
            // An entry is recorded as "entry <label>"; any other kind is recorded by its number.
            // The separator therefore shows as "kind 2".
            items.push_back(kind == CLAP_CONTEXT_MENU_ITEM_ENTRY
                                ? std::string("entry ") + static_cast<const clap_context_menu_entry*>(data)->label
                                : "kind " + std::to_string(kind));
            return true;
        }
        // Only kind 5, the title item in CLAP's enumeration, is refused, which the two supports
        // checks below confirm.
        bool supports(clap_context_menu_item_kind_t kind) const override { return kind != 5; }
    };
    Fixture f;
    initialised(f);
    f.host.populateMenu = [](const clap_context_menu_builder* builder) {
        // The fields are the label, whether the entry is enabled, and the action id 3.
        clap_context_menu_entry entry{"Automate", true, 3};
        builder->add_item(builder, CLAP_CONTEXT_MENU_ITEM_ENTRY, &entry);
        builder->add_item(builder, CLAP_CONTEXT_MENU_ITEM_SEPARATOR, nullptr);
        EXPECT_TRUE(builder->supports(builder, CLAP_CONTEXT_MENU_ITEM_CHECK_ENTRY));
        EXPECT_FALSE(builder->supports(builder, CLAP_CONTEXT_MENU_ITEM_TITLE));
    };
    Recorder recorder;
    clap_context_menu_target target{CLAP_CONTEXT_MENU_TARGET_KIND_PARAM, 95852938};
    // populate returns the host's answer, and the items were filled in by the host's calls through
    // the builder.
    EXPECT_TRUE(f.plugin->hostProxy().contextMenuPopulate(&target, recorder.builder()));
    EXPECT_EQ(recorder.items, (std::vector<std::string>{"entry Automate", "kind 2"}));
    // The host records the target as kind then id; the param kind is 1 in CLAP, which gives
    // "(1,95852938)".
    EXPECT_EQ(f.host.calls().back(), "context_menu.populate(1,95852938)");
}
