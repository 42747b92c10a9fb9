// The id texts and constants hosts match on. (Record layouts are checked
// where they are declared, at compile time.)

#include <gtest/gtest.h>

#include <cstring>

#include "clap/abi/all.h"

// Each pair holds a declared id macro and the exact text it must expand to. EXPECT_STREQ compares
// characters, so one changed or missing character fails, while the same text stored elsewhere
// still passes.
TEST(ClapAbi, ExtensionIdTexts) {
    // The _COMPAT entries keep the older draft spellings next to the current ids, so a host
    // matching either text is still served. The last three entries are a window API name and two
    // port-type texts, not extension ids.
    const std::vector<std::pair<const char*, const char*>> ids = {
        {CLAP_PLUGIN_FACTORY_ID, "clap.plugin-factory"},
        {CLAP_EXT_LOG, "clap.log"},
        {CLAP_EXT_THREAD_CHECK, "clap.thread-check"},
        {CLAP_EXT_THREAD_POOL, "clap.thread-pool"},
        {CLAP_EXT_AUDIO_PORTS, "clap.audio-ports"},
        {CLAP_EXT_AUDIO_PORTS_CONFIG, "clap.audio-ports-config"},
        {CLAP_EXT_AUDIO_PORTS_ACTIVATION, "clap.audio-ports-activation/2"},
        {CLAP_EXT_AUDIO_PORTS_ACTIVATION_COMPAT, "clap.audio-ports-activation/draft-2"},
        {CLAP_EXT_NOTE_PORTS, "clap.note-ports"},
        {CLAP_EXT_NOTE_NAME, "clap.note-name"},
        {CLAP_EXT_LATENCY, "clap.latency"},
        {CLAP_EXT_TAIL, "clap.tail"},
        {CLAP_EXT_RENDER, "clap.render"},
        {CLAP_EXT_STATE, "clap.state"},
        {CLAP_EXT_STATE_CONTEXT, "clap.state-context/2"},
        {CLAP_EXT_PRESET_LOAD, "clap.preset-load/2"},
        {CLAP_EXT_PRESET_LOAD_COMPAT, "clap.preset-load.draft/2"},
        {CLAP_EXT_TRACK_INFO, "clap.track-info/1"},
        {CLAP_EXT_TRACK_INFO_COMPAT, "clap.track-info.draft/1"},
        {CLAP_EXT_PARAMS, "clap.params"},
        {CLAP_EXT_PARAM_INDICATION, "clap.param-indication/4"},
        {CLAP_EXT_PARAM_INDICATION_COMPAT, "clap.param-indication.draft/4"},
        {CLAP_EXT_REMOTE_CONTROLS, "clap.remote-controls/2"},
        {CLAP_EXT_REMOTE_CONTROLS_COMPAT, "clap.remote-controls.draft/2"},
        {CLAP_EXT_VOICE_INFO, "clap.voice-info"},
        {CLAP_EXT_TIMER_SUPPORT, "clap.timer-support"},
        {CLAP_EXT_POSIX_FD_SUPPORT, "clap.posix-fd-support"},
        {CLAP_EXT_GUI, "clap.gui"},
        {CLAP_EXT_CONTEXT_MENU, "clap.context-menu/1"},
        {CLAP_EXT_CONTEXT_MENU_COMPAT, "clap.context-menu.draft/0"},
        {CLAP_EXT_RESOURCE_DIRECTORY, "clap.resource-directory/1"},
        {CLAP_WINDOW_API_X11, "x11"},
        {CLAP_PORT_STEREO, "stereo"},
        {CLAP_PORT_MONO, "mono"},
    };
    // A failed EXPECT_STREQ reports both strings and does not stop the loop, so one run lists
    // every mismatching id.
    for (const auto& [declared, expected] : ids)
        EXPECT_STREQ(declared, expected);
}

TEST(ClapAbi, NumbersTheWrapperWritesIntoHostRecords) {
    // 0xFFFFFFFFu is the largest uint32_t value.
    EXPECT_EQ(CLAP_INVALID_ID, 0xFFFFFFFFu);
    // The shift is done in int64_t, so 1 << 31 gives 2147483648 instead of overflowing a 32-bit
    // int.
    EXPECT_EQ(CLAP_BEATTIME_FACTOR, int64_t(1) << 31);
    EXPECT_EQ(CLAP_AUDIO_PORT_IS_MAIN, 1);
    // Only the union of the three flags is pinned: together they must set exactly the bits of 0xE
    // (binary 1110). With IS_MAIN fixed at 1 above, none of them may use bit 0.
    EXPECT_EQ(CLAP_AUDIO_PORT_SUPPORTS_64BITS | CLAP_AUDIO_PORT_PREFERS_64BITS |
                  CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE,
              0xE);
    EXPECT_EQ(CLAP_PARAM_IS_AUTOMATABLE, 0x20);
    EXPECT_EQ(CLAP_PARAM_IS_STEPPED, 0x1);
    // The union must be 7 (binary 111). A swap among the three flags would still pass, but any
    // flag outside the low three bits fails.
    EXPECT_EQ(CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_TEXT | CLAP_PARAM_RESCAN_INFO, 7);
    EXPECT_EQ(CLAP_POSIX_FD_READ | CLAP_POSIX_FD_WRITE | CLAP_POSIX_FD_ERROR, 7);
    EXPECT_EQ(CLAP_TRACK_INFO_HAS_TRACK_NAME, 1);
    EXPECT_EQ(CLAP_TRACK_INFO_HAS_TRACK_COLOR, 2);
    EXPECT_EQ(CLAP_EVENT_PARAM_VALUE, 5);
    EXPECT_EQ(CLAP_EVENT_PARAM_GESTURE_BEGIN, 7);
    EXPECT_EQ(CLAP_EVENT_PARAM_GESTURE_END, 8);
    EXPECT_EQ(CLAP_EVENT_MIDI, 10);
    EXPECT_EQ(CLAP_EVENT_MIDI_SYSEX, 11);
    EXPECT_EQ(CLAP_PROCESS_CONTINUE, 1);
    EXPECT_EQ(CLAP_PROCESS_SLEEP, 4);
    EXPECT_EQ(CLAP_LOG_HOST_MISBEHAVING, 5);
    EXPECT_EQ(CLAP_LOG_PLUGIN_MISBEHAVING, 6);
    EXPECT_EQ(CLAP_CONTEXT_MENU_TARGET_KIND_PARAM, 1);
}
