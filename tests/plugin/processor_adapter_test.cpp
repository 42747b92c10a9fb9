// The processor that createPluginFilter() makes: what it tells hosts about
// itself, when it rebuilds the patch, which bus layouts it takes, its console
// output and status, and that nothing posted to the message thread on its
// behalf runs after it is gone.

#include "support/plugin_fixture.h"
#include "support/other_plugin_instantiation.h"

#include "kit/json.h"
#include "kit/message_loop.h"
#include "patch/patch_parameter.h"
#include "plugin/glib_pump.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace plugin_test;

namespace
{
    using ChannelSet = juce::AudioChannelSet;

    juce::AudioProcessor::BusesLayout makeLayout (std::vector<ChannelSet> inputs, std::vector<ChannelSet> outputs)
    {
        juce::AudioProcessor::BusesLayout layout;

        for (auto& s : inputs)   layout.inputBuses.add (s);
        for (auto& s : outputs)  layout.outputBuses.add (s);

        return layout;
    }

    // A processor on the adapter with nothing loaded: its manifest never prepares.
    struct UnloadedPlugin final : trel::plugin::JUCEPluginBase<UnloadedPlugin>
    {
        UnloadedPlugin()
            : JUCEPluginBase (std::make_shared<trel::Patch>(),
                              BusesProperties().withInput ("in", ChannelSet::stereo(), true)
                                               .withOutput ("out", ChannelSet::stereo(), true))
        {}

        bool prepareManifest (trel::Patch::LoadParams&, const juce::ValueTree&) override   { return false; }
    };

    using ProcessorAdapter = ProcessorTest;
}

//==============================================================================
TEST_F (ProcessorAdapter, DescribesTheBuiltInPatchRightAfterCreation)
{
    auto processor = createProcessor();
    ASSERT_NE (processor, nullptr);

    EXPECT_TRUE (processor->patch->canPlay());
    EXPECT_EQ (processor->getName(), "Veltane");
    EXPECT_EQ (processor->getAlternateDisplayNames(),
               juce::StringArray ({ "Veltane", "Stereo tape saturation, wow and flutter, hiss and tone" }));

    ASSERT_EQ (processor->getBusCount (true), 1);
    ASSERT_EQ (processor->getBusCount (false), 1);
    EXPECT_EQ (processor->getBus (true, 0)->getName(), "in");
    EXPECT_EQ (processor->getBus (false, 0)->getName(), "out");
    EXPECT_EQ (processor->getBus (true, 0)->getCurrentLayout(), ChannelSet::stereo());
    EXPECT_EQ (processor->getBus (false, 0)->getCurrentLayout(), ChannelSet::stereo());
    EXPECT_TRUE (processor->getBus (true, 0)->isEnabled());
    EXPECT_TRUE (processor->getBus (false, 0)->isEnabled());

    EXPECT_EQ (processor->getNumPrograms(), 1);
    EXPECT_EQ (processor->getCurrentProgram(), 0);
    EXPECT_EQ (processor->getProgramName (5), "None");
    EXPECT_FALSE (processor->acceptsMidi());
    EXPECT_FALSE (processor->supportsMPE());
    EXPECT_FALSE (processor->producesMidi());
    EXPECT_FALSE (processor->isMidiEffect());
    EXPECT_EQ (processor->getTailLengthSeconds(), 0.0);
    EXPECT_TRUE (processor->hasEditor());

    // The four fields are sample rate, block size, input channel count and output channel count,
    // here matching the two stereo buses before any host call has been made.
    auto expectedPlayback = trel::Patch::PlaybackParams { 44100.0, 128, 2, 2 };
    EXPECT_EQ (processor->patch->playbackParams, expectedPlayback);
    // The built-in patch exposes eight parameters, the same eight that the state tests save and
    // restore in host order.
    EXPECT_EQ (processor->patch->getRenderer()->parameterList.size(), 8u);
    EXPECT_EQ (processor->patch->hostDescription, "Undefined");
    // The status is set while the processor is constructed, so a host sees the loaded patch name
    // without any further call.
    EXPECT_EQ (processor->getStatusMessage(), "Loaded: Veltane");
    EXPECT_FALSE (processor->getStatusIsError());
}

TEST_F (ProcessorAdapter, HostDescriptionIsTheWrapperTypeOfTheOuterLayer)
{
    // What JUCE's plug-in client wrappers do around createPluginFilter().
    struct WrapperTypeScope
    {
        explicit WrapperTypeScope (juce::AudioProcessor::WrapperType type)
        {
            // Both globals are set because the host description is expected to follow the type of
            // the outermost wrapper; the scope restores Undefined so later tests are unaffected.
            juce::PluginHostType::jucePlugInClientCurrentWrapperType = type;
            juce::AudioProcessor::setTypeOfNextNewPlugin (type);
        }

        // Resetting in the destructor keeps the globals at Undefined for the next test even when
        // an expectation inside the block fails.
        ~WrapperTypeScope()
        {
            juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_Undefined;
            juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
        }
    };

    {
        WrapperTypeScope standalone (juce::AudioProcessor::wrapperType_Standalone);
        EXPECT_EQ (createProcessor()->patch->hostDescription, "Standalone");
    }

    // A processor made after the scope ends reads Undefined again, so the description is taken at
    // creation and not carried between instances.
    EXPECT_EQ (createProcessor()->patch->hostDescription, "Undefined");
}

TEST_F (ProcessorAdapter, EachProcessorHasItsOwnPatchAndKeepsTheGLibPumpRunning)
{
    // The count is compared against this starting value because the fixture or earlier tests may
    // already hold references to the pump.
    const auto before = trel::plugin::GLibPump::getReferenceCount();

    {
        auto a = createProcessor();
        auto b = createProcessor();
        EXPECT_NE (a->patch, b->patch);
        // A use_count of 1 means the processor holds the only shared reference to its patch while
        // it is alive.
        EXPECT_EQ (a->patch.use_count(), 1);
        EXPECT_EQ (trel::plugin::GLibPump::getReferenceCount(), before + 2);
        EXPECT_TRUE (trel::plugin::GLibPump::isRunning());
    }

    // Destroying both processors gives back both references, returning the count to its starting
    // value.
    EXPECT_EQ (trel::plugin::GLibPump::getReferenceCount(), before);
}

//==============================================================================
TEST_F (ProcessorAdapter, PrepareToPlayRebuildsOnlyWhenThePlaybackParametersChange)
{
    auto processor = createProcessor();
    // Installs are counted from this point, so the build done in the constructor is not included.
    RendererChangeCounter counter (*processor->patch);

    struct Step { double rate; int blockSize; int installsAfter; };

    // Each row is one call followed by the install total expected after it. A repeat of the
    // current rate and block size adds nothing, so 48000/128 twice stays at 1. Changing only the
    // block size from 128 to 256 moves the total to 2.
    const Step steps[] =
    {
        { 44100, 128, 0 },    // what the constructor set up
        { 48000, 128, 1 },
        { 48000, 128, 1 },
        { 48000, 256, 2 },
        { 44100, 256, 3 },
        { 44100, 256, 3 },
    };

    for (auto& step : steps)
    {
        processor->prepareToPlay (step.rate, step.blockSize);
        EXPECT_EQ (counter.getInstalls(), step.installsAfter) << step.rate << "/" << step.blockSize;
        EXPECT_EQ (processor->patch->playbackParams.sampleRate, step.rate);
        EXPECT_EQ (processor->patch->playbackParams.blockSize, static_cast<uint32_t> (step.blockSize));
        EXPECT_EQ (processor->patch->getRenderer()->sampleRate, step.rate);
        EXPECT_TRUE (processor->patch->canPlay());
    }
}

TEST_F (ProcessorAdapter, ANaNSampleRateCountsAsAChange)
{
    auto processor = createProcessor();
    RendererChangeCounter counter (*processor->patch);

    // NaN compares unequal to itself, so the second call with the same NaN still differs from the
    // stored rate and asks for another rebuild.
    processor->prepareToPlay (std::numeric_limits<double>::quiet_NaN(), 128);
    processor->prepareToPlay (std::numeric_limits<double>::quiet_NaN(), 128);

    // Nothing playable is built at a rate that is no number, but every push asks.
    EXPECT_TRUE (std::isnan (processor->patch->playbackParams.sampleRate));
    // A real rate afterwards builds a playable renderer again, so the two NaN calls leave nothing
    // stuck.
    processor->prepareToPlay (44100, 128);
    EXPECT_EQ (processor->patch->playbackParams.sampleRate, 44100.0);
    EXPECT_TRUE (processor->patch->canPlay());
}

TEST_F (ProcessorAdapter, RebuildAskedOffTheMessageThreadIsInstalledOnTheMessageThread)
{
    auto processor = createProcessor();
    std::vector<std::thread::id> handledOn;
    // Records the thread on which each patch change is handled, so the test can prove that none of
    // them ran on the host thread.
    processor->afterPatchChange = [&] (auto&) { handledOn.push_back (std::this_thread::get_id()); };

    // Installs walk the views and reset the client event queue, which belong to
    // the message thread: the host thread only hands the new configuration over,
    // and the renderer it had keeps playing until the message thread installs.
    std::thread host ([&] { processor->prepareToPlay (48000, 128); });
    host.join();

    // Right after the host thread returns nothing has been installed, and the 44100 renderer is
    // still the one playing.
    EXPECT_TRUE (handledOn.empty());
    EXPECT_TRUE (processor->patch->canPlay());
    EXPECT_EQ (processor->patch->getRenderer()->sampleRate, 44100.0);

    // Runs the message loop until two patch changes have been handled; only then is the 48000
    // renderer expected to be installed.
    ASSERT_TRUE (runMessagesUntil ([&] { return handledOn.size() == 2; }));
    EXPECT_EQ (processor->patch->getRenderer()->sampleRate, 48000.0);
    EXPECT_EQ (processor->patch->playbackParams.sampleRate, 48000.0);

    // Every handled change must have run on this thread, which is the one that runs the message
    // loop.
    for (auto& id : handledOn)
        EXPECT_EQ (id, std::this_thread::get_id());
}

// Hosts scan by making and deleting instances, often without ever running the
// loop in between: nothing an instance posted may stay behind it.
TEST_F (ProcessorAdapter, CreateAndDestroyCyclesLeaveNothingOnTheLoop)
{
    // Each cycle creates one processor, touches one parameter and destroys the processor when the
    // lambda returns, all before the loop runs anything that was posted.
    auto cycle = []
    {
        auto processor = createProcessor();

        // A parameter change wakes the client event queue, whose thread posts its
        // drain; the instance goes before the loop runs it.
        processor->hostParameters[0]->setValue (0.5f);
        // Gives the client event queue's thread time to post its drain before the processor is
        // destroyed.
        std::this_thread::sleep_for (1ms);
    };

    // The first instance starts what lives for the whole process.
    cycle();
    // Runs the first cycle's messages now, so the process-wide setup it started is not counted
    // against the 200 cycles that follow.
    kit::messageloop::dispatchPending (10000);

    for (int i = 0; i < 200; ++i)
        cycle();

    // What the loop still holds for the deleted instances is freed when it runs
    // what they left on it: that must be nothing.
    const auto heapBeforeLoop = mallinfo2().uordblks;
    kit::messageloop::dispatchPending (10000);
    // uordblks is the heap in use, so the drop across dispatchPending is what the loop was holding
    // for the deleted instances. The bound of 200 * 8 = 1600 bytes allows under 8 bytes per
    // instance on average: 1000 bytes freed passes and 2000 fails.
    const auto keptByLoop = static_cast<long> (heapBeforeLoop) - static_cast<long> (mallinfo2().uordblks);

    EXPECT_LT (keptByLoop, 200 * 8) << "bytes kept on the loop per instance: " << keptByLoop / 200;
    // Clears anything still pending so that nothing from this test reaches the next one.
    runPendingMessages();
}

TEST_F (ProcessorAdapter, PatchChangesAndStatusesPostedBeforeDeletionDoNothingAfterIt)
{
    // A shared counter, so each handler's copy keeps it valid after the processor that captured it
    // has been destroyed.
    auto handlings = std::make_shared<int> (0);

    for (int round = 0; round < 3; ++round)
    {
        auto processor = createProcessor();
        processor->afterPatchChange = [handlings] (auto&) { ++*handlings; };

        // Two renderer changes and several statuses of the rebuild are posted.
        std::thread host ([&] { processor->prepareToPlay (48000 + round, 64); });
        // A prepareToPlay off the message thread only posts its work. The rate differs per round
        // (48000, 48001, 48002), so each new processor really asks for a rebuild.
        host.join();

        // Destroying the processor before the loop runs leaves its posted patch changes and
        // statuses queued behind an instance that is gone.
        processor.reset();
    }

    // Running all three rounds' messages now must call none of the handlers, so the count stays at
    // zero.
    runPendingMessages();
    EXPECT_EQ (*handlings, 0);
}

//==============================================================================
TEST_F (ProcessorAdapter, BusLayoutsMustMatchTheProgramsChannelCounts)
{
    auto processor = createProcessor();
    // The unloaded processor has no renderer, so every layout should be accepted because there are
    // no channel counts to compare against.
    UnloadedPlugin unloaded;

    struct Case { const char* name; juce::AudioProcessor::BusesLayout layout; bool supported; };

    // Only the first input and first output bus are compared with the program's two channels each.
    // Buses after those are not examined, and a layout with no buses is accepted.
    const Case cases[] =
    {
        { "stereo in, stereo out",      makeLayout ({ ChannelSet::stereo() }, { ChannelSet::stereo() }), true },
        { "mono in",                    makeLayout ({ ChannelSet::mono() },   { ChannelSet::stereo() }), false },
        { "mono out",                   makeLayout ({ ChannelSet::stereo() }, { ChannelSet::mono() }),   false },
        { "disabled input",             makeLayout ({ ChannelSet::disabled() }, { ChannelSet::stereo() }), false },
        { "quadraphonic out",           makeLayout ({ ChannelSet::stereo() }, { ChannelSet::quadraphonic() }), false },
        { "extra buses not examined",   makeLayout ({ ChannelSet::stereo(), ChannelSet::mono() },
                                                    { ChannelSet::stereo(), ChannelSet::create5point1() }), true },
        { "no buses at all",            makeLayout ({}, {}), true },
    };

    for (auto& c : cases)
    {
        EXPECT_EQ (processor->isBusesLayoutSupported (c.layout), c.supported) << c.name;
        EXPECT_TRUE (unloaded.isBusesLayoutSupported (c.layout)) << c.name << " (no renderer)";
    }
}

TEST_F (ProcessorAdapter, ApplyingALayoutPushesItsChannelCounts)
{
    auto processor = createProcessor();
    RendererChangeCounter counter (*processor->patch);

    // The current layout again: nothing changes.
    EXPECT_TRUE (processor->setBusesLayout (makeLayout ({ ChannelSet::stereo() }, { ChannelSet::stereo() })));
    // Passing the layout that is already current triggers no install.
    EXPECT_EQ (counter.getInstalls(), 0);

    // Without a renderer every layout is taken, and its counts reach the patch.
    processor->patch->unload();
    // After unload nothing checks the counts, so a mono input is accepted and its counts of 1 in
    // and 2 out are written into playbackParams.
    EXPECT_TRUE (processor->setBusesLayout (makeLayout ({ ChannelSet::mono() }, { ChannelSet::stereo() })));
    EXPECT_EQ (processor->patch->playbackParams.numInputChannels, 1u);
    EXPECT_EQ (processor->patch->playbackParams.numOutputChannels, 2u);
}

//==============================================================================
TEST_F (ProcessorAdapter, ConsoleOutputTextsByValueType)
{
    auto processor = createProcessor();
    std::vector<std::string> printed;
    // With a handler set, console text goes to the handler instead of standard output, one call
    // per event.
    processor->consoleOutputHandler = [&] (const std::string& text) { printed.push_back (text); };

    auto object = kit::value::createObject ("Point");
    object.addMember ("x", int32_t (1));
    object.addMember ("y", 2.5);

    auto array = kit::value::createEmptyArray();
    array.addArrayElement (int32_t (3));
    array.addArrayElement ("a");

    struct Case { std::string endpoint; kit::value::Value value; std::optional<std::string> text; };

    // Numbers print in plain decimal, floats with six decimals (0.5 gives "0.500000"), bools as
    // words, strings unchanged and objects as their JSON. Arrays print as a comma list and void as
    // "null". The endpoint name must be exactly "console", so "Console", "console2" and "drive"
    // print nothing.
    const Case cases[] =
    {
        { "console", kit::value::createInt32 (42),             "42" },
        { "console", kit::value::createInt32 (-42),            "-42" },
        { "console", kit::value::createInt64 (-9000000000),    "-9000000000" },
        { "console", kit::value::createFloat32 (0.5f),         "0.500000" },
        { "console", kit::value::createFloat64 (-1.25),        "-1.250000" },
        { "console", kit::value::createBool (true),            "true" },
        { "console", kit::value::createBool (false),           "false" },
        { "console", kit::value::createString ("hi there\n"),  "hi there\n" },
        { "console", object,                                   kit::json::toString (object) },
        { "console", array,                                    "[3, \"a\"]" },
        { "console", kit::value::createVoid(),                 "null" },
        { "Console", kit::value::createInt32 (42),             std::nullopt },
        { "console2", kit::value::createInt32 (42),            std::nullopt },
        { "drive",   kit::value::createFloat32 (1.0f),         std::nullopt },
    };

    for (auto& c : cases)
    {
        printed.clear();
        // Events are fed in as the renderer would send them; only the endpoint name and the value
        // decide the text that is printed.
        processor->patch->onOutputEvent (7, c.endpoint, c.value.getView());

        if (c.text)
            EXPECT_EQ (printed, std::vector<std::string> { *c.text }) << c.endpoint << " " << *c.text;
        else
            EXPECT_TRUE (printed.empty()) << c.endpoint;
    }
}

TEST_F (ProcessorAdapter, ConsoleOutputWithoutAHandlerGoesToStandardOutputUnchanged)
{
    auto processor = createProcessor();

    testing::internal::CaptureStdout();
    processor->patch->onOutputEvent (0, "console", kit::value::createInt32 (42).getView());
    processor->patch->onOutputEvent (0, "console", kit::value::createString ("x").getView());
    processor->patch->onOutputEvent (0, "CONSOLE", kit::value::createString ("y").getView());
    // Nothing is added between outputs, so "42" and "x" join into "42x", and the upper-case
    // endpoint writes nothing at all.
    EXPECT_EQ (testing::internal::GetCapturedStdout(), "42x");
}

//==============================================================================
TEST_F (ProcessorAdapter, StatusIsKeptAndRepeatsAreDropped)
{
    auto processor = createProcessor();

    processor->setStatusMessage ("Broken", true);
    EXPECT_EQ (processor->getStatusMessage(), "Broken");
    EXPECT_TRUE (processor->getStatusIsError());

    // The same text sent again with the error flag changed still updates the flag.
    processor->setStatusMessage ("Broken", false);
    EXPECT_FALSE (processor->getStatusIsError());

    // A status reported on a load thread is kept at once.
    std::thread loader ([&] { processor->setStatusMessage ("Loading: x", false); });
    loader.join();
    // A status set on another thread is readable as soon as that thread finishes, before the
    // message loop has run.
    EXPECT_EQ (processor->getStatusMessage(), "Loading: x");
    // Runs whatever the status change posted to the message thread, so nothing from it is left for
    // later tests.
    runPendingMessages();
}

TEST_F (ProcessorAdapter, AFailedBuildReportsItsDiagnosticsAsAnErrorStatus)
{
    auto processor = createProcessor();

    // The processor refuses rates above 192 kHz.
    processor->prepareToPlay (400000, 128);
    // A rate of 400000 makes the build fail, so the patch cannot play and the build's diagnostic
    // text becomes an error status.
    EXPECT_FALSE (processor->patch->canPlay());
    EXPECT_TRUE (processor->getStatusIsError());
    EXPECT_NE (processor->getStatusMessage().find ("frequency out of range"), std::string::npos)
        << processor->getStatusMessage();

    // The endpoint lists are still there to answer layout questions.
    EXPECT_FALSE (processor->isBusesLayoutSupported (makeLayout ({ ChannelSet::mono() }, { ChannelSet::stereo() })));

    // A valid rate afterwards rebuilds the patch, and the status returns to the loaded message
    // with the error flag cleared.
    processor->prepareToPlay (44100, 128);
    EXPECT_TRUE (processor->patch->canPlay());
    EXPECT_EQ (processor->getStatusMessage(), "Loaded: Veltane");
    EXPECT_FALSE (processor->getStatusIsError());
}

//==============================================================================
TEST_F (ProcessorAdapter, PluginDescriptionComesFromTheManifest)
{
    auto processor = createProcessor();
    juce::PluginDescription d;
    // Read before filling in the description, so lastInfoUpdateTime can be checked as no earlier
    // than this moment.
    const auto before = juce::Time::getCurrentTime().toMilliseconds();
    processor->fillInPluginDescription (d);

    EXPECT_EQ (d.name, "Veltane");
    EXPECT_EQ (d.descriptiveName, "Stereo tape saturation, wow and flutter, hiss and tone");
    EXPECT_EQ (d.category, "fx");
    EXPECT_EQ (d.manufacturerName, "Orbisk Audio");
    EXPECT_EQ (d.version, "1.0.0");
    EXPECT_EQ (d.pluginFormatName, "Trelvo");
    EXPECT_FALSE (d.isInstrument);
    EXPECT_EQ (d.fileOrIdentifier,
               R"(Trelvo:{"ID": "com.orbiskaudio.veltane", "name": "Veltane", "location": "Veltane.trelvopatch"})");

    // The output of std::hash differs between standard libraries, so the expected ID is computed
    // the same way here instead of being written as a fixed number: the hash is cut to 32 bits,
    // then read as an int.
    const auto expectedID = static_cast<int> (static_cast<uint32_t> (std::hash<std::string>() ("com.orbiskaudio.veltane")));
    EXPECT_EQ (d.uniqueId, expectedID);
    EXPECT_EQ (d.deprecatedUid, expectedID);
    EXPECT_EQ (d.lastFileModTime.toMilliseconds(), 0);   // no such file where the tests run
    EXPECT_GE (d.lastInfoUpdateTime.toMilliseconds(), before);
}

TEST_F (ProcessorAdapter, AfterAnUnloadTheDescriptionIsTheLoadersOwn)
{
    auto processor = createProcessor();
    processor->patch->unload();

    // Once the patch is unloaded, the processor answers as the loader: it takes MIDI and MPE,
    // which the loaded effect refused.
    EXPECT_EQ (processor->getName(), "Trelvo Patch Loader");
    EXPECT_EQ (processor->getAlternateDisplayNames(), juce::StringArray ({ "Trelvo Patch Loader" }));
    EXPECT_TRUE (processor->acceptsMidi());
    EXPECT_TRUE (processor->supportsMPE());
    EXPECT_FALSE (processor->producesMidi());
    EXPECT_FALSE (processor->isMidiEffect());

    juce::PluginDescription d;
    processor->fillInPluginDescription (d);
    // The description's name has a hyphen, unlike getName above, and both spellings are checked
    // exactly.
    EXPECT_EQ (d.name, "Trelvo Patch-loader");
    EXPECT_EQ (d.descriptiveName, "Trelvo Patch-loader");
    // The loader's description is marked as an instrument, uses ID 0 and leaves category and
    // version empty, but still fills in a manufacturer.
    EXPECT_TRUE (d.isInstrument);
    EXPECT_EQ (d.uniqueId, 0);
    EXPECT_EQ (d.deprecatedUid, 0);
    EXPECT_EQ (d.lastFileModTime.toMilliseconds(), 0);
    EXPECT_TRUE (d.category.isEmpty());
    EXPECT_TRUE (d.version.isEmpty());
    EXPECT_FALSE (d.manufacturerName.isEmpty());

    // The identifier still names the manifest of the last load.
    EXPECT_TRUE (d.fileOrIdentifier.contains ("com.orbiskaudio.veltane"));
    EXPECT_TRUE (d.fileOrIdentifier.contains ("Veltane.trelvopatch"));
}

TEST_F (ProcessorAdapter, DescriptionBeforeAnyLoadNeedsNoFileFunctions)
{
    UnloadedPlugin unloaded;
    // fullPathFor is empty because nothing was ever loaded, and building the description must not
    // call it.
    ASSERT_FALSE (unloaded.patch->getLastLoad().manifest.fullPathFor);

    juce::PluginDescription d;
    EXPECT_NO_THROW (unloaded.fillInPluginDescription (d));
    EXPECT_EQ (d.name, "Trelvo Patch-loader");
    // With no manifest, the identifier still keeps its JSON shape, with all three fields empty.
    EXPECT_EQ (d.fileOrIdentifier, R"(Trelvo:{"ID": "", "name": "", "location": ""})");

    EXPECT_EQ (unloaded.getName(), "Trelvo Patch Loader");
    EXPECT_TRUE (unloaded.acceptsMidi());
    EXPECT_TRUE (unloaded.supportsMPE());
}
