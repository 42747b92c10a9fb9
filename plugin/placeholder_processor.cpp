#include "plugin/placeholder_processor.h"

namespace trel::plugin
{

namespace
{
    // Same size as the patch's editor page, so the window already has its
    // final shape.
    class PlaceholderEditor final : public juce::AudioProcessorEditor
    {
    public:
        explicit PlaceholderEditor (juce::AudioProcessor& p)
            : juce::AudioProcessorEditor (p), gtkReady (ensureGtkInitialised())
        {
            setSize (715, 400);
        }

        void paint (juce::Graphics& g) override
        {
            g.fillAll (juce::Colour (0xff20242a));
            g.setColour (juce::Colours::white);
            g.setFont (28.0f);
            g.drawText ("Veltane", getLocalBounds().withTrimmedBottom (40), juce::Justification::centred);
            g.setFont (14.0f);
            g.setColour (juce::Colours::grey);
            g.drawText (gtkReady ? "pass-through (GTK ready)" : "pass-through (GTK unavailable)",
                        getLocalBounds().withTrimmedTop (40), juce::Justification::centred);
        }

    private:
        const bool gtkReady;
    };
}

PlaceholderProcessor::PlaceholderProcessor()
    : juce::AudioProcessor (BusesProperties()
                              .withInput ("in", juce::AudioChannelSet::stereo(), true)
                              .withOutput ("out", juce::AudioChannelSet::stereo(), true))
{
}

PlaceholderProcessor::~PlaceholderProcessor() = default;

const juce::String PlaceholderProcessor::getName() const        { return "Veltane"; }
void PlaceholderProcessor::prepareToPlay (double, int)          {}
void PlaceholderProcessor::releaseResources()                   {}

bool PlaceholderProcessor::isBusesLayoutSupported (const BusesLayout& layout) const
{
    return layout.getMainInputChannelSet() == juce::AudioChannelSet::stereo()
        && layout.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
}

void PlaceholderProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // The input channels are already in place: pass them through and silence
    // any output channel that has no input.
    for (auto ch = getTotalNumInputChannels(); ch < getTotalNumOutputChannels(); ++ch)
        buffer.clear (ch, 0, buffer.getNumSamples());
}

double PlaceholderProcessor::getTailLengthSeconds() const       { return 0.0; }
bool PlaceholderProcessor::acceptsMidi() const                  { return false; }
bool PlaceholderProcessor::producesMidi() const                 { return false; }

juce::AudioProcessorEditor* PlaceholderProcessor::createEditor() { return new PlaceholderEditor (*this); }
bool PlaceholderProcessor::hasEditor() const                    { return true; }

int PlaceholderProcessor::getNumPrograms()                      { return 1; }
int PlaceholderProcessor::getCurrentProgram()                   { return 0; }
void PlaceholderProcessor::setCurrentProgram (int)              {}
const juce::String PlaceholderProcessor::getProgramName (int)   { return "None"; }
void PlaceholderProcessor::changeProgramName (int, const juce::String&) {}

void PlaceholderProcessor::getStateInformation (juce::MemoryBlock& data)
{
    // A recognisable, non-empty blob, so the settings file shows that the
    // shell saved the processor's state.
    juce::MemoryOutputStream (data, false).writeString ("veltane-placeholder");
}

void PlaceholderProcessor::setStateInformation (const void*, int) {}

} // namespace trel::plugin

// Called by the outer layer (JUCE's standalone wrapper, the CLAP wrapper) on the
// message thread, once per effect instance; the caller owns the result.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new trel::plugin::PlaceholderProcessor();
}
