#pragma once

// TEMPORARY stand-in for the patch adapter: a stereo pass-through processor
// that lets the application shell, the build and the GLib pump be exercised
// before the real processor exists. createPluginFilter() in
// placeholder_processor.cpp returns it; delete both files when the adapter's
// createPluginFilter() arrives (the linker will insist).

#include "plugin/glib_pump.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace trel::plugin
{

class PlaceholderProcessor final : public juce::AudioProcessor
{
public:
    PlaceholderProcessor();
    ~PlaceholderProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    bool isBusesLayoutSupported (const BusesLayout&) const override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int) override;
    const juce::String getProgramName (int) override;
    void changeProgramName (int, const juce::String&) override;

    void getStateInformation (juce::MemoryBlock&) override;
    void setStateInformation (const void*, int) override;

private:
    GLibPump::Ref glibPump;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PlaceholderProcessor)
};

} // namespace trel::plugin
