#include "plugin/generated_plugin.h"
#include "plugin/veltane_patch.h"

// Called by the outer layer (JUCE's standalone wrapper, the CLAP wrapper) on the
// message thread, once per effect instance; the caller owns the result.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return trel::plugin::GeneratedPlugin<Veltane>::create().release();
}
