#pragma once

// One veltane-clap instance made in this process, around a processor the test
// can reach, with its editor embedded through the gui extension alone in a
// host window of its own, and a probe that asks the page's own script what it
// shows.

#include "clap_host/support/test_host.h"
#include "clap_host/gui/support/x11_host_window.h"

#include "clap/clap_processor_wrapper.h"
#include "plugin/support/page_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace clap_test
{
    struct EditorUnderTest
    {
        X11HostWindow window;
        TestHost host;
        plugin_test::VeltanePlugin* processor = nullptr;
        std::unique_ptr<Instance> instance;
        const clap_plugin_params_t* params = nullptr;
        const clap_plugin_gui_t* gui = nullptr;
        bool editorOpen = false;
        std::unique_ptr<plugin_test::PageProbe> probe;
        std::vector<clap_param_info_t> infos;

        /// The instance, initialised and activated at 44.1 kHz, with the
        /// parameters' infos. Wrap in ASSERT_NO_FATAL_FAILURE.
        void makeActive (uint32_t maxFrames)
        {
            ASSERT_TRUE (window.isOpen()) << "no X display";
            processor = plugin_test::createProcessor().release();
            ASSERT_NE (processor, nullptr);
            auto* wrapper = new ClapProcessorWrapper (host.host(), std::unique_ptr<juce::AudioProcessor> (processor));
            instance = std::make_unique<Instance> (host, wrapper->clapPlugin());
            ASSERT_NE (instance->plugin, nullptr);
            ASSERT_TRUE (instance->activate (44100.0, 1, maxFrames));
            params = instance->extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
            gui = instance->extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
            ASSERT_NE (params, nullptr);
            ASSERT_NE (gui, nullptr);
            infos.resize (params->count (instance->plugin));

            for (uint32_t i = 0; i < infos.size(); ++i)
                ASSERT_TRUE (params->get_info (instance->plugin, i, &infos[i]));
        }

        /// Opens the editor in the window and makes the probe, whose waits run
        /// the host's loop through `runUntil`. Wrap in ASSERT_NO_FATAL_FAILURE.
        void openEditor (std::function<bool (const std::function<bool()>&, std::chrono::milliseconds)> runUntil)
        {
            clap_window_t parent {};
            parent.api = CLAP_WINDOW_API_X11;
            parent.x11 = window.id();
            ASSERT_TRUE (gui->create (instance->plugin, CLAP_WINDOW_API_X11, false));
            editorOpen = true;
            ASSERT_TRUE (gui->set_parent (instance->plugin, &parent));
            ASSERT_TRUE (gui->show (instance->plugin));

            probe = std::make_unique<plugin_test::PageProbe> (*processor->patch);
            probe->runUntil = std::move (runUntil);
        }
    };
}
