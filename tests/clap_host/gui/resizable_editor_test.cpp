// Size negotiation with an editor the host may resize. The built-in editor is
// fixed, so the wrapper here carries a small processor of the test's own
// whose editor is resizable within limits, exactly as a JUCE editor declares
// them; everything goes through the CLAP gui extension.

#include "clap_host/support/test_host.h"
#include "clap_host/gui/support/x11_host_window.h"

#include "clap/clap_processor_wrapper.h"

#include <gtest/gtest.h>

using namespace clap_test;

namespace
{
    // A stereo in and out processor whose callbacks do nothing. It exists to hand out the
    // resizable Editor below. The wrapper built in SetUp takes it as a unique_ptr, and the fixture
    // keeps only a raw pointer so it can reach the editor.
    class ResizableProcessor final : public juce::AudioProcessor
    {
    public:
        ResizableProcessor()
            : juce::AudioProcessor (BusesProperties().withInput ("in", juce::AudioChannelSet::stereo())
                                                     .withOutput ("out", juce::AudioChannelSet::stereo()))
        {
        }

        struct Editor final : juce::AudioProcessorEditor
        {
            explicit Editor (juce::AudioProcessor& p) : juce::AudioProcessorEditor (p)
            {
                // JUCE's second argument turns off the corner resizer, so only the host changes
                // the size.
                setResizable (true, false);
                // These limits, times the scale, are what every adjust_size case expects. At scale
                // 2, a request for 100x100 becomes 500x320.
                setResizeLimits (250, 160, 2000, 1000);
                // The starting size, which TheHostsSizeReachesTheEditorWithoutARequestBack reads
                // back through get_size before the host changes anything.
                setSize (400, 300);
            }

            void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::black); }
        };

        const juce::String getName() const override { return "Resizable"; }
        void prepareToPlay (double, int) override {}
        void releaseResources() override {}
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
        double getTailLengthSeconds() const override { return 0.0; }
        bool acceptsMidi() const override { return false; }
        bool producesMidi() const override { return false; }
        juce::AudioProcessorEditor* createEditor() override { return new Editor (*this); }
        bool hasEditor() const override { return true; }
        int getNumPrograms() override { return 1; }
        int getCurrentProgram() override { return 0; }
        void setCurrentProgram (int) override {}
        const juce::String getProgramName (int) override { return {}; }
        void changeProgramName (int, const juce::String&) override {}
        void getStateInformation (juce::MemoryBlock&) override {}
        void setStateInformation (const void*, int) override {}
    };

    struct ResizableEditorTest : testing::Test
    {
        void SetUp() override
        {
            // Every test embeds the editor in this window, so nothing can run without an X
            // display.
            ASSERT_TRUE (window.isOpen()) << "no X display";
            processor = new ResizableProcessor();
            auto* wrapper = new ClapProcessorWrapper (host.host(), std::unique_ptr<juce::AudioProcessor> (processor));
            instance = std::make_unique<Instance> (host, wrapper->clapPlugin());
            ASSERT_NE (instance->plugin, nullptr);
            gui = instance->extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
            ASSERT_NE (gui, nullptr);
        }

        void TearDown() override
        {
            if (gui != nullptr && instance != nullptr)
                gui->destroy (instance->plugin);
        }

        // When the scale is not 1, a gui is created only to receive set_scale and is then
        // destroyed. The cases expect that scale to hold for the gui created right after, which is
        // embedded and checked.
        void open (double scale = 1.0)
        {
            if (scale != 1.0)
            {
                ASSERT_TRUE (gui->create (instance->plugin, CLAP_WINDOW_API_X11, false));
                ASSERT_TRUE (gui->set_scale (instance->plugin, scale));
                gui->destroy (instance->plugin);
            }

            ASSERT_TRUE (gui->create (instance->plugin, CLAP_WINDOW_API_X11, false));
            clap_window_t w {};
            w.api = CLAP_WINDOW_API_X11;
            w.x11 = window.id();
            ASSERT_TRUE (gui->set_parent (instance->plugin, &w));
            // The editor exists only once the gui has been created and parented. Tests resize it
            // directly through this pointer.
            editor = processor->getActiveEditor();
            ASSERT_NE (editor, nullptr);
        }

        std::pair<uint32_t, uint32_t> size()
        {
            uint32_t w = 0, h = 0;
            EXPECT_TRUE (gui->get_size (instance->plugin, &w, &h));
            return { w, h };
        }

        // Returns the width and height as adjust_size rewrote them, so a case can compare them
        // with a Size.
        std::pair<uint32_t, uint32_t> adjusted (uint32_t w, uint32_t h)
        {
            EXPECT_TRUE (gui->adjust_size (instance->plugin, &w, &h));
            return { w, h };
        }

        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        X11HostWindow window;
        TestHost host;
        ResizableProcessor* processor = nullptr;
        std::unique_ptr<Instance> instance;
        const clap_plugin_gui_t* gui = nullptr;
        juce::AudioProcessorEditor* editor = nullptr;
    };

    using Size = std::pair<uint32_t, uint32_t>;
}

TEST_F (ResizableEditorTest, AdjustSizeKeepsTheEditorsLimitsTimesTheScale)
{
    struct Case { double scale; Size asked, given; };

    const Case cases[] = {
        { 1.0, { 100, 100 },   { 250, 160 } },
        { 1.0, { 500, 300 },   { 500, 300 } },
        { 1.0, { 5000, 5000 }, { 2000, 1000 } },
        { 2.0, { 100, 100 },   { 500, 320 } },
        { 2.0, { 5000, 5000 }, { 4000, 2000 } },
        { 2.0, { 700, 900 },   { 700, 900 } },
    };

    for (auto& c : cases)
    {
        // The trace names the scale and the asked size, because the same test body runs once per
        // case.
        SCOPED_TRACE (testing::Message() << c.scale << " " << c.asked.first << "x" << c.asked.second);
        open (c.scale);
        EXPECT_TRUE (gui->can_resize (instance->plugin));
        EXPECT_EQ (adjusted (c.asked.first, c.asked.second), c.given);
        // Each pass destroys its gui so that the next open creates a fresh one at that case's
        // scale.
        gui->destroy (instance->plugin);
    }
}

TEST_F (ResizableEditorTest, AFixedAspectRatioSetsTheWidthFromTheHeight)
{
    open();
    // The height wins. For 100x300, a height of 300 is within the limits, so the width becomes
    // 600. For 3000x5000, the height clamps to 1000 and the width becomes 2000.
    editor->getConstrainer()->setFixedAspectRatio (2.0);
    EXPECT_EQ (adjusted (100, 300), Size (600, 300));
    EXPECT_EQ (adjusted (3000, 5000), Size (2000, 1000));
}

TEST_F (ResizableEditorTest, TheHostsSizeReachesTheEditorWithoutARequestBack)
{
    open();
    EXPECT_EQ (size(), Size (400, 300));

    ASSERT_TRUE (gui->set_size (instance->plugin, 600, 500));
    EXPECT_EQ (size(), Size (600, 500));
    EXPECT_EQ (editor->getWidth(), 600);
    EXPECT_EQ (editor->getHeight(), 500);
    // A size the host set itself must not come back to the host as a resize request.
    EXPECT_TRUE (host.resizeRequests().empty());

    // A later scale starts from the size the host gave.
    ASSERT_TRUE (gui->set_scale (instance->plugin, 2.0));
    ASSERT_FALSE (host.resizeRequests().empty());
    // The scale multiplies the size the host last gave, not the editor's starting size: 600x500
    // becomes 1200x1000.
    EXPECT_EQ (host.resizeRequests().back(), Size (1200, 1000));
    EXPECT_EQ (size(), Size (1200, 1000));

    // At scale 2 the host's pixels are halved for the editor.
    ASSERT_TRUE (gui->set_size (instance->plugin, 1000, 800));
    // 1000x800 host pixels at scale 2 give the editor 500x400.
    EXPECT_EQ (editor->getWidth(), 500);
    EXPECT_EQ (editor->getHeight(), 400);
}

TEST_F (ResizableEditorTest, TheEditorsOwnResizeAsksTheHostForTheScaledSize)
{
    struct Case { double scale; Size editorSize, requested; };

    const Case cases[] = {
        { 1.0, { 420, 310 }, { 420, 310 } },
        { 2.0, { 420, 310 }, { 840, 620 } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.scale);
        open (c.scale);
        // Counted after open, so only the setSize below is measured, not whatever requests
        // creating and scaling produced.
        const auto before = host.resizeRequests().size();

        // The editor resizing itself must produce exactly one host request, scaled. At scale 2,
        // 420x310 is requested as 840x620.
        editor->setSize (static_cast<int> (c.editorSize.first), static_cast<int> (c.editorSize.second));

        auto requests = host.resizeRequests();
        ASSERT_EQ (requests.size(), before + 1);
        EXPECT_EQ (requests.back(), c.requested);
        EXPECT_EQ (size(), c.requested);

        // The same size again is no news for the host.
        editor->setSize (static_cast<int> (c.editorSize.first), static_cast<int> (c.editorSize.second));
        // The request count stays at before + 1.
        EXPECT_EQ (host.resizeRequests().size(), before + 1);
        gui->destroy (instance->plugin);
    }
}
