#include "clap/clap_entry.h"

#include "clap/clap_processor_extensions.h"
#include "clap/clap_processor_wrapper.h"
#include "clap/juce_event_loop.h"
#include "clap/juce_gui_lifetime.h"
#include "kit/web_view.h"
#include "kit/x_errors.h"

#include <cstdio>
#include <cstring>
#include <memory>

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace ClapAdapter
{

namespace
{
    const clap_plugin_factory_t factory = {
        clap_get_plugin_count,
        clap_get_plugin_descriptor,
        clap_create_plugin,
    };

    /// Sets the process-wide creation values for one processor construction.
    struct BuildingScope
    {
        explicit BuildingScope (const clap_host_t* host)
        {
            using P = clap_processor_extensions::clap_properties;
            P::building = true;
            P::clapVersionMajor = CLAP_VERSION_MAJOR;
            P::clapVersionMinor = CLAP_VERSION_MINOR;
            P::clapVersionRevision = CLAP_VERSION_REVISION;
            P::host = host;
        }

        ~BuildingScope()
        {
            clap_processor_extensions::clap_properties::building = false;
            clap_processor_extensions::clap_properties::host = nullptr;
        }
    };
}

bool clap_init (const char*)  { return true; }

void clap_deinit()
{
    // A destroy that came from another thread with the editor open ends here
    // at the latest, on the main thread (a host with a loop of its own may
    // never call us there again), and the web engine's work for the closed
    // editors is waited for no longer.
    ClapProcessorWrapper::finishDeferredDestroys();
    kit::ui::letGoOfClosedViews();

    // The library stays mapped (it must, for GLib's types and late calls);
    // the process's X error handler goes back to the host once no X
    // connection of ours is left open.
    kit::xerrors::stepAside();
}

const void* clap_get_factory (const char* factoryId)
{
    if (factoryId != nullptr && std::strcmp (factoryId, CLAP_PLUGIN_FACTORY_ID) == 0)
        return &factory;

    return nullptr;
}

uint32_t clap_get_plugin_count (const clap_plugin_factory_t*)
{
    return 1;
}

const clap_plugin_descriptor_t* clap_get_plugin_descriptor (const clap_plugin_factory_t* f, uint32_t index)
{
    // A host that walks the descriptors until it gets null must stop at the count.
    return index < clap_get_plugin_count (f) ? &ClapProcessorWrapper::desc : nullptr;
}

const clap_plugin_t* clap_create_plugin (const clap_plugin_factory_t*, const clap_host_t* host, const char* pluginId)
{
    const auto* ourId = ClapProcessorWrapper::desc.id;

    if (pluginId == nullptr || std::strcmp (pluginId, ourId) != 0)
    {
        std::printf ("Warning: CLAP asked for plugin_id '%s' and ClapProcessorWrapper ID is '%s'\n",
                     pluginId != nullptr ? pluginId : "(null)", ourId);
        std::fflush (stdout);
        return nullptr;
    }

    // An instance without a host would have nobody to log to, ask for
    // callbacks or flush parameters with: nothing is made.
    if (host == nullptr)
    {
        std::printf ("Warning: CLAP asked for plugin_id '%s' without a clap_host; no instance was made\n", pluginId);
        std::fflush (stdout);
        return nullptr;
    }

    const clap_wrapper::HostCall call;

    // Nothing thrown while the processor is made may cross the host's C call.
    try
    {
        // JUCE's GUI side, while the processor is made (clap/juce_gui_lifetime.h).
        const clap_wrapper::JuceGui juceGui;
        std::unique_ptr<juce::AudioProcessor> processor;

        {
            const BuildingScope building (host);
            processor.reset (createPluginFilter());
        }

        if (processor == nullptr)
            return nullptr;

        auto* wrapper = new ClapProcessorWrapper (host, std::move (processor));
        return wrapper->clapPlugin();
    }
    catch (...)
    {
        return nullptr;
    }
}

} // namespace ClapAdapter
