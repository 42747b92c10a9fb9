// The tape editor (view.js) in the real page template, in WebKitGTK: its knobs,
// the messages it sends, how it follows the patch and how a drag behaves.

#include "support/page_runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using veltane::test::PageRunner;

namespace
{
    constexpr const char* builtInView = R"({"src": "view.js", "width": 715, "height": 400, "resizable": false})";

    // The page with the built-in manifest, after it has asked for the status and
    // been given one, and the editor has asked for all eight values.
    struct TapeEditorTest : ::testing::Test
    {
        void SetUp() override
        {
            if (! veltane::test::haveDisplay())
                GTEST_SKIP() << "no display";

            auto manifest = std::string (veltane::test::builtInManifestText());
            page = std::make_unique<PageRunner> (veltane::test::fillPageTemplate (manifest, builtInView));
            ASSERT_TRUE (page->hasNativeView());
            ASSERT_TRUE (page->waitForSentMessages ("req_status", 1));

            page->deliver (veltane::test::statusMessageJSON (manifest));
            ASSERT_TRUE (page->waitForSentMessages ("req_param_value", 8));
        }

        std::string knob (std::string_view id, std::string_view expression)
        {
            return page->evaluate ("(() => { const knob = document.querySelector ('veltane-view').shadowRoot"
                                   ".getElementById ('" + std::string (id) + "'); return " + std::string (expression) + "; })()");
        }

        void setFromPatch (std::string_view id, double value)
        {
            page->deliver (veltane::test::paramValueMessageJSON (id, value));
        }

        // Synthetic mouse events: a press on the knob area, then moves and a
        // release over the window, with the button state a real mouse reports.
        void press (std::string_view id, int clientY)
        {
            knob (id, "knob.shadowRoot.querySelector ('.knob-area').dispatchEvent (new MouseEvent ('mousedown', "
                      "{ clientY: " + std::to_string (clientY) + ", buttons: 1, bubbles: true, composed: true }))");
        }

        void moveTo (int clientY, int buttons = 1)
        {
            page->evaluate ("window.dispatchEvent (new MouseEvent ('mousemove', { clientY: " + std::to_string (clientY)
                              + ", buttons: " + std::to_string (buttons) + " }))");
        }

        void release()
        {
            page->evaluate ("window.dispatchEvent (new MouseEvent ('mouseup', { buttons: 0 }))");
        }

        std::vector<double> sentValuesFor (std::string_view id)
        {
            std::vector<double> values;

            for (auto& m : page->getSentMessagesOfType ("send_value"))
                if (m["id"].getString() == id)
                    values.push_back (m["value"].getWithDefault<double> (-1.0e9));

            return values;
        }

        std::unique_ptr<PageRunner> page;
    };
}

TEST_F (TapeEditorTest, ShowsTheTitleThreeGroupsAndEightLabelledKnobs)
{
    EXPECT_EQ (page->evaluate ("document.title"), R"("Trelvo Patch Controls")");
    EXPECT_EQ (page->evaluate ("document.querySelectorAll ('trel-patch-view-holder > veltane-view').length"), "1");

    auto root = std::string ("document.querySelector ('veltane-view').shadowRoot");
    EXPECT_EQ (page->evaluate (root + ".querySelector ('.title').textContent"), R"("Veltane TAPE EMULATION")");
    EXPECT_EQ (page->evaluate ("[..." + root + ".querySelectorAll ('.group-title')].map ((e) => e.textContent)"),
               R"(["Saturation","Wobble","Texture"])");
    EXPECT_EQ (page->evaluate ("[..." + root + ".querySelectorAll ('rotary-knob')].map ((k) => k.id + ':' "
                               "+ k.shadowRoot.querySelector ('.label').textContent)"),
               R"(["drive:Drive","outGain:Output","wowRate:Wow Rate","wowDepth:Wow Depth",)"
               R"("flutterRate:Flut Rate","flutterDepth:Flut Depth","noise:Noise","tone:Tone"])");

    // The manifest's size, unscaled.
    auto view = std::string ("document.querySelector ('veltane-view')");
    EXPECT_EQ (page->evaluate ("[" + view + ".offsetWidth, " + view + ".offsetHeight]"), "[715,400]");
    EXPECT_EQ (page->evaluate ("document.querySelector ('trel-patch-view-holder').style.transform"), R"("none")");
}

TEST_F (TapeEditorTest, TitleAndGroupsSitInsideTheViewsPadding)
{
    // The page's reset of every element's padding must not reach the view.
    auto view = std::string ("document.querySelector ('veltane-view')");
    EXPECT_EQ (page->evaluate ("getComputedStyle (" + view + ").padding"), R"("20px")");

    // Each part's box relative to the view, and whether it lies within the
    // 20 px padding on every side of the 715 x 400 view.
    auto boxesInside = [&] (const std::string& selector)
    {
        return page->evaluate ("(() => { const view = " + view + "; const v = view.getBoundingClientRect();"
            " return [...view.shadowRoot.querySelectorAll ('" + selector + "')].map ((e) => {"
            "   const r = e.getBoundingClientRect();"
            "   const box = [r.left - v.left, r.top - v.top, r.right - v.left, r.bottom - v.top].map (Math.round);"
            "   return (box[0] >= 20 && box[1] >= 20 && box[2] <= 695 && box[3] <= 380) ? 'inside' : box.join (','); }); })()");
    };

    EXPECT_EQ (boxesInside (".title"), R"(["inside"])");
    EXPECT_EQ (boxesInside (".group"), R"(["inside","inside","inside"])");
    EXPECT_EQ (boxesInside ("rotary-knob"), R"(["inside","inside","inside","inside","inside","inside","inside","inside"])");

    // The title starts right at the padding, not clipped above it.
    EXPECT_EQ (page->evaluate ("Math.round (" + view + ".shadowRoot.querySelector ('.title').getBoundingClientRect().top"
                               " - " + view + ".getBoundingClientRect().top)"), "20");
}

TEST_F (TapeEditorTest, EveryKnobLabelFitsOnOneLine)
{
    // The number of lines each label's text is laid out on, and its height
    // against the one-word label's.
    EXPECT_EQ (page->evaluate ("[...document.querySelector ('veltane-view').shadowRoot.querySelectorAll ('rotary-knob')]"
                               ".map ((k) => { const label = k.shadowRoot.querySelector ('.label');"
                               " const range = document.createRange(); range.selectNodeContents (label);"
                               " return k.id + ':' + range.getClientRects().length; })"),
               R"(["drive:1","outGain:1","wowRate:1","wowDepth:1","flutterRate:1","flutterDepth:1","noise:1","tone:1"])");

    EXPECT_EQ (page->evaluate ("(() => { const heights = [...document.querySelector ('veltane-view').shadowRoot"
                               ".querySelectorAll ('rotary-knob')].map ((k) => k.shadowRoot.querySelector ('.label').offsetHeight);"
                               " return heights.every ((h) => h === heights[0]) && heights[0] > 0 && heights[0] < 24; })()"),
               "true");

    // The view's font list finds Arial's metrics (Liberation Sans): "WOW DEPTH"
    // is 12969 of Arial's 2048 units to the em wide, 6332.5 px at 1000 px.
    EXPECT_EQ (page->evaluate ("(() => { const c = document.createElement ('canvas').getContext ('2d');"
                               " c.font = '1000px ' + getComputedStyle (document.querySelector ('veltane-view')).fontFamily;"
                               " return Math.round (c.measureText ('WOW DEPTH').width); })()"),
               "6333");

    // Even so the widest labels pass the 80 px knob by a few pixels; they must
    // not reach the neighbouring knob, 10 px away.
    EXPECT_EQ (page->evaluate ("[...document.querySelector ('veltane-view').shadowRoot.querySelectorAll ('rotary-knob')]"
                               ".filter ((k) => k.shadowRoot.querySelector ('.label').getBoundingClientRect().width >= 88)"
                               ".map ((k) => k.id)"),
               "[]");
}

TEST_F (TapeEditorTest, AsksForEachValueOnceAndSendsNothingElse)
{
    std::vector<std::string> asked;

    for (auto& m : page->getSentMessagesOfType ("req_param_value"))
        asked.emplace_back (m["id"].getString());

    EXPECT_EQ (asked, (std::vector<std::string> { "drive", "outGain", "wowRate", "wowDepth",
                                                  "flutterRate", "flutterDepth", "noise", "tone" }));
    page->settle();
    EXPECT_EQ (page->getSentMessages().size(), 9u); // req_status and the eight requests
}

TEST_F (TapeEditorTest, ReportedValuesMoveTheKnobsAndShowTheirText)
{
    EXPECT_EQ (knob ("drive", "knob.shadowRoot.querySelector ('.value').textContent"), R"("0")");

    struct Case { const char* id; double reported; const char* shown; };
    const Case cases[] = {
        { "drive",    12.0,                 "12" },
        { "wowDepth", 0.30000001192092896,  "0.3" },
        { "tone",     8000.0,               "8000" },
        { "outGain",  -24.0,                "-24" },
        { "noise",    5.0,                  "1" },    // beyond the range: clamped
    };

    for (auto& c : cases)
    {
        setFromPatch (c.id, c.reported);
        EXPECT_EQ (knob (c.id, "knob.shadowRoot.querySelector ('.value').textContent"), "\"" + std::string (c.shown) + "\"") << c.id;
        EXPECT_EQ (knob (c.id, "String (knob.value)"), "\"" + std::string (c.shown) + "\"") << c.id;
    }

    // Drive at the centre of its range: the pointer stands straight up.
    EXPECT_EQ (knob ("drive", "knob.shadowRoot.querySelector ('.pointer').getAttribute ('cx')"), R"("50")");
    EXPECT_EQ (knob ("drive", "knob.shadowRoot.querySelector ('.pointer').getAttribute ('cy')"), R"("15")");

    // Values from the patch are not sent back.
    page->settle();
    EXPECT_TRUE (page->getSentMessagesOfType ("send_value").empty());
}

TEST_F (TapeEditorTest, DraggingDriveSendsEachNewValueOnceWithOnlyIdAndValue)
{
    setFromPatch ("drive", 6.0);
    page->settle();

    press ("drive", 300);
    moveTo (200);                       // 100 px up: 6 + 0.5 * 24
    moveTo (200);                       // no movement: nothing new
    moveTo (-700);                      // 1000 px up: the top of the range
    moveTo (-900);                      // further: still the top
    release();

    EXPECT_EQ (sentValuesFor ("drive"), (std::vector<double> { 18.0, 24.0 }));

    for (auto& m : page->getSentMessagesOfType ("send_value"))
    {
        ASSERT_EQ (m.size(), 3u);
        EXPECT_TRUE (m.hasObjectMember ("type") && m.hasObjectMember ("id") && m.hasObjectMember ("value"));
    }

    EXPECT_TRUE (page->getSentMessagesOfType ("send_gesture_start").empty());
    EXPECT_TRUE (page->getSentMessagesOfType ("send_gesture_end").empty());
    EXPECT_EQ (knob ("drive", "knob.value"), "24");
}

TEST_F (TapeEditorTest, DownwardDragsLowerTheValueAndStopAtTheBottom)
{
    setFromPatch ("outGain", 0.0);
    page->settle();

    press ("outGain", 100);
    moveTo (150);                       // 50 px down: 0 - 0.25 * 30
    moveTo (1000);
    release();

    EXPECT_EQ (sentValuesFor ("outGain"), (std::vector<double> { -7.5, -24.0 }));
}

TEST_F (TapeEditorTest, ToneSnapsToMultiplesOfTen)
{
    setFromPatch ("tone", 8000.0);
    page->settle();

    press ("tone", 500);

    for (int y : { 499, 498, 497, 490, 433 })
        moveTo (y);

    release();

    auto values = sentValuesFor ("tone");
    ASSERT_FALSE (values.empty());

    for (auto v : values)
        EXPECT_EQ (v, 10.0 * std::round (v / 10.0)) << v;

    // 67 px of 200 over a range of 19600: 8000 + 6566 = 14566, snapped to 14570.
    EXPECT_EQ (values.back(), 14570.0);

    // Setting the value from script is a user change too, and snaps the same way.
    page->clearSentMessages();
    knob ("tone", "knob.value = 1234.5");
    EXPECT_EQ (sentValuesFor ("tone"), (std::vector<double> { 1230.0 }));
}

TEST_F (TapeEditorTest, AValueFromThePatchDuringADragIsIgnoredAndFollowedAfterIt)
{
    setFromPatch ("drive", 6.0);
    page->settle();

    press ("drive", 300);
    moveTo (250);                       // 6 + 0.25 * 24 = 12
    page->clearSentMessages();

    setFromPatch ("drive", 3.0);
    page->settle();
    EXPECT_EQ (knob ("drive", "knob.value"), "12");
    EXPECT_TRUE (page->getSentMessages().empty());

    // The drag goes on from where it started, not from the ignored value.
    moveTo (200);
    EXPECT_EQ (sentValuesFor ("drive"), (std::vector<double> { 18.0 }));

    release();
    setFromPatch ("drive", 3.0);
    page->settle();
    EXPECT_EQ (knob ("drive", "knob.value"), "3");
}

// The host may set a knob's parameter while the user holds it: that report is
// not shown during the drag, so at the release the view asks for the current
// value, once, and the knob shows what the patch answers.
TEST_F (TapeEditorTest, AtTheReleaseTheViewAsksForTheCurrentValueAndTheKnobShowsIt)
{
    struct Case { const char* id; double start; double hostValue; const char* shown; bool releaseOutsideTheWindow; };
    const Case cases[] = {
        { "drive",    6.0,    18.0,    "18",    false },
        { "outGain",  0.0,   -18.0,    "-18",   false },
        { "tone",     8000.0, 10200.0, "10200", false },
        { "drive",    6.0,    3.0,     "3",     true },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.id);
        setFromPatch (c.id, c.start);
        page->settle();

        press (c.id, 300);
        moveTo (290);
        setFromPatch (c.id, c.hostValue);   // the host's value, while held
        page->settle();
        EXPECT_NE (knob (c.id, "String (knob.value)"), "\"" + std::string (c.shown) + "\"");
        page->clearSentMessages();

        if (c.releaseOutsideTheWindow)
            moveTo (280, 0);
        else
            release();

        page->settle();
        const auto asked = page->getSentMessagesOfType ("req_param_value");
        ASSERT_EQ (asked.size(), 1u);
        EXPECT_EQ (asked[0]["id"].getString(), c.id);
        EXPECT_EQ (page->getSentMessages().size(), 1u) << "nothing else is sent at the release";

        setFromPatch (c.id, c.hostValue);   // the patch's answer
        EXPECT_EQ (knob (c.id, "String (knob.value)"), "\"" + std::string (c.shown) + "\"");
        EXPECT_EQ (knob (c.id, "knob.shadowRoot.querySelector ('.value').textContent"), "\"" + std::string (c.shown) + "\"");
    }

    // A knob that was never held asks for nothing.
    page->clearSentMessages();
    release();
    page->settle();
    EXPECT_TRUE (page->getSentMessages().empty());
}

TEST_F (TapeEditorTest, AReleaseTheWindowNeverSawEndsTheDrag)
{
    setFromPatch ("noise", 0.2);
    page->settle();

    press ("noise", 300);
    moveTo (280);                       // 0.2 + 0.1
    moveTo (260, 0);                    // the button is up: the drag is over
    moveTo (100, 0);
    page->settle();

    EXPECT_EQ (sentValuesFor ("noise"), (std::vector<double> { 0.3 }));

    setFromPatch ("noise", 0.7);
    page->settle();
    EXPECT_EQ (knob ("noise", "knob.value"), "0.7");
}

TEST_F (TapeEditorTest, AViewTakenOutAndPutBackListensAndSendsOnce)
{
    auto listeners = std::string ("document.querySelector ('veltane-view').patchConnection"
                                  ".getNumListenersForType ('param_value_drive')");
    EXPECT_EQ (page->evaluate (listeners), "1");

    page->evaluate ("(() => { const view = document.querySelector ('veltane-view'); window.detachedView = view;"
                    " view.remove(); return 0; })()");
    EXPECT_EQ (page->evaluate ("window.detachedView.patchConnection.getNumListenersForType ('param_value_drive')"), "0");

    // While out of the page it neither follows the patch nor sends.
    setFromPatch ("drive", 9.0);
    page->settle();
    EXPECT_EQ (page->evaluate ("window.detachedView.shadowRoot.getElementById ('drive').value"), "0");

    page->clearSentMessages();
    page->evaluate ("(() => { document.querySelector ('trel-patch-view-holder').append (window.detachedView); return 0; })()");
    EXPECT_EQ (page->evaluate (listeners), "1");
    EXPECT_EQ (page->getSentMessagesOfType ("req_param_value").size(), 8u);

    setFromPatch ("drive", 10.0);
    page->settle();
    EXPECT_EQ (knob ("drive", "knob.value"), "10");

    press ("drive", 300);
    moveTo (200);
    release();
    EXPECT_EQ (sentValuesFor ("drive"), (std::vector<double> { 22.0 }));
}

TEST_F (TapeEditorTest, AKnobTakenOutOfTheDocumentDropsItsDrag)
{
    setFromPatch ("wowRate", 2.0);
    page->settle();

    press ("wowRate", 300);
    knob ("wowRate", "(window.detachedKnob = knob, knob.remove(), 0)");
    page->clearSentMessages();
    moveTo (100);
    page->settle();

    EXPECT_TRUE (page->getSentMessages().empty());
    EXPECT_EQ (page->evaluate ("window.detachedKnob.isDragging"), "false");
}
