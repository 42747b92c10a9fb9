// The page template and the script library in WebKitGTK: every module loads,
// the generic view is built from a status, status texts stay text, and the
// library's knob, switch and option controls map and send as they should.

#include "support/page_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using veltane::test::PageRunner;

namespace
{
    // The built-in manifest without a view script: the page shows the generic view.
    constexpr const char* manifestWithoutView = R"({
  "TrelvoVersion": 1,
  "ID": "com.orbiskaudio.veltane",
  "version": "1.0.0",
  "name": "Veltane",
  "category": "fx",
  "view": {"width": 8}
})";

    // "ok, text, ok" as its steps.
    std::vector<std::string> splitSteps (std::string_view order)
    {
        std::vector<std::string> steps;

        // Each pass cuts out the text up to the next ", " or the end. For "ok, text, ok" (12
        // characters) find gives 2, so "ok" is taken and start becomes 4. The next find gives 8,
        // so "text" is taken and start becomes 10. The last find returns npos, which min clips to
        // 12, giving "ok" and start 14, which ends the loop. An empty order gives no steps.
        for (size_t start = 0; start < order.size();)
        {
            auto end = std::min (order.find (", ", start), order.size());
            steps.emplace_back (order.substr (start, end - start));
            // Adding 2 skips the separator. After the last step, start passes size(), which ends
            // the loop.
            start = end + 2;
        }

        return steps;
    }

    struct PageLibraryTest : ::testing::Test
    {
        void SetUp() override
        {
            // GTEST_SKIP in SetUp skips the test body, so every test here needs a display to run.
            if (! veltane::test::haveDisplay())
                GTEST_SKIP() << "no display";
        }

        // Builds the page from the template with the manifest and view info, then checks that a
        // native view exists and that one req_status has been sent. An ASSERT failing here leaves
        // only this helper; the calling test goes on after it.
        void openPage (std::string_view manifest, std::string_view viewInfo = "{}")
        {
            // Assigning a new runner destroys the previous page. The status-order test relies on
            // this when it reopens the page for each case, so its message counts start again from
            // nothing.
            page = std::make_unique<PageRunner> (veltane::test::fillPageTemplate (manifest, viewInfo));
            ASSERT_TRUE (page->hasNativeView());
            // The counts passed to waitForSentMessages grow from call to call: showGenericView
            // waits for a second req_status after this first one.
            ASSERT_TRUE (page->waitForSentMessages ("req_status", 1));
        }

        // A page with the controls fixture below set up in it.
        void openControlsPage();

        // The page builds the generic view on the first status; the view then
        // asks for one of its own and makes its controls from that.
        void showGenericView (std::string_view manifest)
        {
            // The first status makes the page build the generic view, which then sends its own
            // req_status, the second one counted.
            page->deliver (veltane::test::statusMessageJSON (manifest));
            ASSERT_TRUE (page->waitForSentMessages ("req_status", 2));
            // Only the answer to that request lets the view make its controls. The wait for eight
            // req_param_value messages matches the eight controls the generic view test counts.
            page->deliver (veltane::test::statusMessageJSON (manifest));
            ASSERT_TRUE (page->waitForSentMessages ("req_param_value", 8));
        }

        std::unique_ptr<PageRunner> page;
    };

    // In-page set-up for the control tests: the library modules and a connection
    // that keeps what it sends.
    constexpr const char* controlsFixture = R"(
        (async () => {
            const { PatchConnection } = await import ("/trel_api/trel-patch-connection.js");
            window.Controls = await import ("/trel_api/trel-parameter-controls.js");
            class Recording extends PatchConnection {
                constructor() { super(); this.sent = []; }
                sendMessageToServer (m) { this.sent.push (JSON.stringify (m)); }
            }
            window.connection = new Recording();
            window.make = (id, annotation) => {
                const control = Controls.createControl (connection, { endpointID: id, purpose: "parameter", annotation });
                document.body.append (control);
                return control;
            };
            window.report = (id, value) => connection.deliverMessageFromServer (
                { type: "param_value", message: { endpointID: id, value } });
            return true;
        })()
    )";
}

// Opens the built-in manifest's page and runs the fixture there. Recording keeps each outgoing
// message as a JSON string in connection.sent instead of sending it. make appends each new control
// to the body, so later lookups by index follow creation order. report feeds a param_value back as
// if the server had sent it.
void PageLibraryTest::openControlsPage()
{
    openPage (veltane::test::builtInManifestText());
    // The fixture's async function resolves to true only after both imports succeed and the
    // globals are set.
    ASSERT_EQ (page->evaluate (controlsFixture), "true");
}

TEST_F (PageLibraryTest, EveryLibraryModuleAndTheViewScriptImport)
{
    openPage (veltane::test::builtInManifestText());

    // Each import maps to "ok" when the module has at least one export and to "empty" when it has
    // none. A failed import maps to "name: error", so a failing module names itself in the
    // mismatch. "../view.js" resolves from /trel_api/ to the patch's own view script.
    auto result = page->evaluate (R"(
        Promise.all ([
            "trel-event-listener-list.js", "trel-patch-connection.js", "trel-patch-view.js",
            "trel-generic-patch-view.js", "trel-parameter-controls.js", "trel-midi-helpers.js",
            "trel-piano-keyboard.js", "trel-server-session.js", "trel-audio-worklet-helper.js", "../view.js"
        ].map ((name) => import ("/trel_api/" + name).then ((m) => Object.keys (m).length > 0 ? "ok" : "empty",
                                                           (e) => name + ": " + e))))");

    // Promise.all keeps input order, so each "ok" lines up with the module at the same place in
    // the list.
    EXPECT_EQ (result, R"(["ok","ok","ok","ok","ok","ok","ok","ok","ok","ok"])");

    // The keys are compared as one string, so the order in which utilities defines them matters as
    // well as the names.
    EXPECT_EQ (page->evaluate ("(async () => { const c = await import ('/trel_api/trel-patch-connection.js'); "
                               "return Object.keys (new c.PatchConnection().utilities); })()"),
               R"(["midi","PianoKeyboard","ParameterControls","GenericPatchView"])");

    // customElements.get returns undefined for a tag that was never defined, and !! turns that
    // into false.
    EXPECT_EQ (page->evaluate ("['trel-knob-control', 'trel-switch-control', 'trel-options-control', "
                               "'trel-labelled-control-holder', 'rotary-knob', 'veltane-view']"
                               ".map ((n) => !! customElements.get (n))"),
               "[true,true,true,true,true,true]");

    // Only the content-type header of the asset is checked, not its body.
    EXPECT_EQ (page->evaluate ("fetch ('/trel_api/assets/trelvo-logo.svg').then ((r) => r.headers.get ('content-type'))"),
               R"("image/svg+xml")");
}

TEST_F (PageLibraryTest, TheGenericViewShowsOneControlPerParameterFromTheStatus)
{
    openPage (manifestWithoutView);
    showGenericView (manifestWithoutView);

    // The generic view keeps its content in a shadow root, so every query in this test starts from
    // it.
    auto root = std::string ("document.querySelector ('trel-generic-patch-view').shadowRoot");
    EXPECT_EQ (page->evaluate (root + ".querySelector ('.generic-view-title').textContent"), R"("Veltane")");
    // The names come back in document order, and the expected list fixes that order as well as the
    // names.
    EXPECT_EQ (page->evaluate ("[..." + root + ".querySelectorAll ('trel-labelled-control-holder')]"
                               ".map ((h) => h.querySelector ('.labelled-control-name').textContent)"),
               R"(["Drive","Out Gain","Wow Rate","Wow Depth","Flutter Rate","Flutter Depth","Noise","Tone"])");
    EXPECT_EQ (page->evaluate (root + ".querySelectorAll ('trel-knob-control').length"), "8");

    // "width" 8 is no size: the view fills the holder.
    EXPECT_EQ (page->evaluate ("document.querySelector ('trel-generic-patch-view').style.width"), R"("")");

    // A "param_value" reaches the knob and the holder's value line.
    page->deliver (veltane::test::paramValueMessageJSON ("outGain", -12.0));
    // Holder index 1 is Out Gain by the order above. The expected value text ends in a space after
    // the number.
    EXPECT_EQ (page->evaluate ("[..." + root + ".querySelectorAll ('trel-labelled-control-holder')][1]"
                               ".querySelector ('.labelled-control-value').textContent"), R"("-12.00 ")");
    // The rotation is rounded to one decimal place before the comparison, so float error in the
    // mapping does not fail the test.
    EXPECT_EQ (page->evaluate ("Math.round (" + root + ".querySelectorAll ('trel-knob-control')[1].rotation * 10) / 10"), "-26.4");

    // Out Gain's "init" is 0: its default is 0, not the endpoint's absent default.
    EXPECT_EQ (page->evaluate (root + ".querySelectorAll ('trel-knob-control')[1].defaultValue"), "0");
}

TEST_F (PageLibraryTest, NamesAndStatusTextsAreShownAsTextNeverAsMarkup)
{
    // The name carries an img tag whose onerror would set window.injected if the name were ever
    // parsed as markup.
    constexpr const char* hostileManifest = R"({"name": "<img src=x onerror=\"window.injected=1\">Tape", "view": {}})";
    openPage (hostileManifest);
    showGenericView (hostileManifest);

    auto root = std::string ("document.querySelector ('trel-generic-patch-view').shadowRoot");
    EXPECT_EQ (page->evaluate (root + ".querySelector ('.generic-view-title').textContent"),
               R"("<img src=x onerror=\"window.injected=1\">Tape")");
    // No img element in the shadow root shows the name was set as text.
    EXPECT_EQ (page->evaluate (root + ".querySelectorAll ('img').length"), "0");

    page->evaluate ("window.setStatusMessage ('<b>bold</b>\\n\\\\ \"quoted\"')");
    EXPECT_EQ (page->evaluate ("document.getElementById ('trel-error-text').textContent"),
               R"("<b>bold</b>\n\\ \"quoted\"")");
    // A b element anywhere in the document would mean the status text had been parsed as markup.
    EXPECT_EQ (page->evaluate ("document.querySelectorAll ('b').length"), "0");
    EXPECT_EQ (page->evaluate ("window.injected ?? 'no'"), R"("no")");
}

TEST_F (PageLibraryTest, AStatusWithAnErrorReplacesTheViewAndAGoodOneBringsItBack)
{
    auto manifest = std::string (veltane::test::builtInManifestText());
    // This view info names view.js as a custom view with a size, unlike the generic view tests.
    openPage (manifest, R"({"src": "view.js", "width": 715, "height": 400})");

    // The second argument puts an error into the status. The page then shows the error, prefixed
    // with the patch's name, in place of any view.
    page->deliver (veltane::test::statusMessageJSON (manifest, "tape.trelvo:3:1: error: <unexpected>"));
    page->settle();
    EXPECT_EQ (page->evaluate ("document.getElementById ('trel-error-text').textContent"),
               R"("Error building 'Veltane':\n\ntape.trelvo:3:1: error: <unexpected>")");
    EXPECT_EQ (page->evaluate ("document.querySelectorAll ('veltane-view').length"), "0");

    // Two good statuses in a row build one view.
    page->deliver (veltane::test::statusMessageJSON (manifest));
    page->deliver (veltane::test::statusMessageJSON (manifest));
    // Eight value requests show the custom view has made its controls before anything is counted.
    ASSERT_TRUE (page->waitForSentMessages ("req_param_value", 8));
    page->settle();
    EXPECT_EQ (page->evaluate ("document.querySelectorAll ('veltane-view').length"), "1");
    EXPECT_EQ (page->evaluate ("document.getElementById ('trel-error-text')"), "null");
    // Exactly eight, not sixteen: the second good status must not build a second view that asks
    // again.
    EXPECT_EQ (page->getSentMessagesOfType ("req_param_value").size(), 8u);
}

TEST_F (PageLibraryTest, StatusesArrivingWhileTheViewIsBuiltEndOnTheLastOne)
{
    // All three arrive in one turn of the page's script, so the first build
    // has not ended when the others come.
    struct Case { const char* order; bool showsView; };

    const Case cases[] = {
        { "ok, text, ok", true },   // the second status waits for the first build and then builds
        { "ok, ok, text", false },  // the text overtakes both
        { "ok, ok",       true },   // one view, not two
    };

    auto manifest = std::string (veltane::test::builtInManifestText());
    // One status text serves every case; only the order of steps changes.
    auto status = veltane::test::statusMessageJSON (manifest);

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.order);
        openPage (manifest, R"({"src": "view.js", "width": 715, "height": 400})");

        // The status JSON is pasted in as a JavaScript object literal. Each step becomes one call
        // inside the same synchronous function.
        std::string script = "(() => { const status = " + status + ";";

        // Any step other than "ok" becomes the status-text call.
        for (auto step : splitSteps (c.order))
            script += step == "ok" ? " window.trel_deliverMessageFromServer (status);"
                                   : " window.setStatusMessage ('Loaded: Veltane');";

        // The returned 0 is ignored; the script only has to run all its steps in one turn.
        page->evaluate (script + " return 0; })()");

        if (c.showsView)
        {
            // With a view, eight value requests mark its controls as made.
            ASSERT_TRUE (page->waitForSentMessages ("req_param_value", 8));
        }
        else
        {
            // The view script has run, and with it the build that the text overtook.
            ASSERT_EQ (page->evaluate ("customElements.whenDefined ('veltane-view').then (() => true)"), "true");
        }

        // The page is settled twice before anything is counted, so a build that the text overtook
        // has time to end and can be checked to have left no view.
        page->settle();
        page->settle();
        EXPECT_EQ (page->evaluate ("document.querySelectorAll ('veltane-view').length"), c.showsView ? "1" : "0");
        EXPECT_EQ (page->evaluate ("document.getElementById ('trel-error-text')?.textContent ?? null"),
                   c.showsView ? "null" : R"("Loaded: Veltane")");
        // Zero requests in the text case show that the overtaken build made no controls.
        EXPECT_EQ (page->getSentMessagesOfType ("req_param_value").size(), c.showsView ? 8u : 0u);
    }
}

TEST_F (PageLibraryTest, AViewScriptThatGivesNothingShowsNoViewAvailable)
{
    constexpr const char* manifest = R"({"name": "Empty", "view": {"src": "empty-view.js"}})";
    openPage (manifest);
    // The view script's createPatchView returns undefined, so the page gets no view element from
    // it.
    page->addFile ("/empty-view.js", "export default function createPatchView() { return undefined; }");
    page->deliver (veltane::test::statusMessageJSON (manifest));

    auto text = std::string ("document.getElementById ('trel-error-text')?.textContent ?? ''");
    // The view script runs a few turns of the page's loop after the status.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    // Polls until the error text appears or 60 seconds pass. On timeout the check below fails,
    // showing the empty text.
    while (page->evaluate (text) == R"("")" && std::chrono::steady_clock::now() < deadline)
        page->settle();

    EXPECT_EQ (page->evaluate (text), R"("No view available")");
    // No holder element means nothing was mounted for the empty result.
    EXPECT_EQ (page->evaluate ("document.querySelectorAll ('trel-patch-view-holder').length"), "0");
}

TEST_F (PageLibraryTest, KnobMappingFollowsMidAndBipolarRanges)
{
    // Each make appends a new knob, so the dial check at the end reads the pan knob, which report
    // left at 0. In the bipolar case the dash array and dash offset are both 251.5, which hides
    // the whole path. With mid 0.25 the mapping is not linear: a quarter of the range reaches the
    // centre, and the other three quarters fill the rest. For -60..0 the top of the range is +132
    // and -30, half way, is 0.
    openControlsPage();

    // Bipolar: the value path starts at the top and the centre draws nothing.
    EXPECT_EQ (page->evaluate ("(() => { const k = make ('pan', { min: -1, max: 1 }); report ('pan', 0);"
                               " return [k.rotation, k.valuePath.getAttribute ('d'), k.valuePath.style.strokeDasharray,"
                               " k.valuePath.style.strokeDashoffset]; })()"),
               R"([0,"M50.01,10 A 40 40 0 1 1 50 10","251.5","251.5"])");

    // Unipolar with a mid: the mid sits at the centre, the ends at +-132.
    EXPECT_EQ (page->evaluate ("(() => { const k = make ('cut', { min: 0, max: 1, mid: 0.25 }); const r = [];"
                               " for (const v of [0, 0.25, 1]) { report ('cut', v); r.push (Math.round (k.rotation * 1e6) / 1e6); }"
                               " return [r, k.valuePath.getAttribute ('d')]; })()"),
               R"([[-132,0,132],"M20,76 A 40 40 0 1 1 80 76"])");

    // -60..0 with "init" 0 keeps its range and starts at the top of it.
    EXPECT_EQ (page->evaluate ("(() => { const k = make ('level', { min: -60, max: 0, init: 0 });"
                               " const start = k.rotation; report ('level', -30); return [start, k.rotation, k.defaultValue]; })()"),
               "[132,0,0]");

    // The dial turns with the value.
    EXPECT_EQ (page->evaluate ("document.querySelectorAll ('trel-knob-control')[0].querySelector ('.knob-dial').style.transform"),
               R"x("translate(-50%, -50%) rotate(0deg)")x");
}

TEST_F (PageLibraryTest, KnobDragsSendGestureWrappedValuesAndDoubleClickResets)
{
    // In the second check the mouseup on window ends the drag its mousedown started, so no drag is
    // left open on the knob.
    openControlsPage();

    // connection.sent is emptied after make, so only the drag and the double-click are counted.
    // The mousemove and mouseup go to window, so the drag keeps working once the pointer leaves
    // the knob. By the level knob's mapping, -60..0 spans -132..132 degrees at 4.4 per unit, so -6
    // sits at 105.6. A rotation of 120.6 maps back to -60 + 252.6 / 4.4 = -2.591. The double-click
    // sends init -6 as a gesture of its own.
    auto sent = page->evaluate (R"((() => {
        const k = make ('gain', { min: -60, max: 0, init: -6 });
        connection.sent = [];
        k.dispatchEvent (new MouseEvent ('mousedown', { screenY: 500, buttons: 1, bubbles: true }));
        window.dispatchEvent (new MouseEvent ('mousemove', { screenY: 490, movementY: -10, buttons: 1 }));
        window.dispatchEvent (new MouseEvent ('mouseup', {}));
        k.dispatchEvent (new MouseEvent ('dblclick', { bubbles: true }));
        return connection.sent.map ((m) => JSON.parse (m)).map ((m) => m.type + (m.value !== undefined ? ' ' + Math.round (m.value * 1000) / 1000 : ''));
    })())");

    // From -6 (rotation 105.6), 10 px up turns 15 degrees more: 120.6 of 132 degrees.
    EXPECT_EQ (sent, R"(["send_gesture_start","send_value -2.591","send_gesture_end",)"
                     R"("send_gesture_start","send_value -6","send_gesture_end"])");

    // A press on a control does not reach the elements around it.
    EXPECT_EQ (page->evaluate (R"((() => {
        let reached = false;
        document.body.addEventListener ('mousedown', () => reached = true);
        document.querySelector ('trel-knob-control').dispatchEvent (new MouseEvent ('mousedown', { bubbles: true }));
        window.dispatchEvent (new MouseEvent ('mouseup', {}));
        return reached;
    })())"), "false");
}

TEST_F (PageLibraryTest, OptionsMapValuesToEntriesAndSendPicksAsGestures)
{
    // Later checks find the mode list as the first options control, since make appended it first.
    // By the index rule, 16.7 lands on High rather than on the nearer 15, and 99, above max, stays
    // on the last entry. After a pick, the list shows index 0 again until the patch reports 20.
    // The value sent for entry 2 is 20.
    openControlsPage();

    // Three text entries over 10..20 get the values 10, 15 and 20, spread evenly from min to max.
    EXPECT_EQ (page->evaluate ("(() => { const o = make ('mode', { text: 'Off|Low|High', min: 10, max: 20 });"
                               " return [o instanceof Controls.Options, [...o.querySelectorAll ('option')].map ((e) => e.textContent),"
                               " o.optionList.options.map ((e) => e.value)]; })()"),
               R"([true,["Off","Low","High"],[10,15,20]])");

    // A discrete range from 0.5 to 1.5 with step 0.25 gives five entries, each shown with two
    // decimals and the unit.
    EXPECT_EQ (page->evaluate ("(() => { const o = make ('steps', { discrete: true, min: 0.5, max: 1.5, step: 0.25, unit: 'x' });"
                               " return [o instanceof Controls.Options, [...o.querySelectorAll ('option')].map ((e) => e.textContent)]; })()"),
               R"([true,["0.50 x","0.75 x","1.00 x","1.25 x","1.50 x"]])");

    // Reported values choose the entry by the index rule.
    EXPECT_EQ (page->evaluate ("(() => { const o = document.querySelectorAll ('trel-options-control')[0]; const r = [];"
                               " for (const v of [10, 14, 15, 16.7, 20, 99]) { report ('mode', v); r.push (o.select.selectedIndex); }"
                               " return r; })()"),
               "[0,1,1,2,2,2]");

    // A pick is sent as a gesture; the list stays on the patch's value until it is reported.
    EXPECT_EQ (page->evaluate (R"((() => {
        const o = document.querySelectorAll ('trel-options-control')[0];
        report ('mode', 10);
        connection.sent = [];
        o.select.selectedIndex = 2;
        o.select.dispatchEvent (new Event ('change'));
        const shownAfterPick = o.select.selectedIndex;
        report ('mode', 20);
        return [connection.sent, shownAfterPick, o.select.selectedIndex];
    })())"),
              R"([["{\"type\":\"send_gesture_start\",\"id\":\"mode\"}","{\"type\":\"send_value\",\"id\":\"mode\",\"value\":20}",)"
              R"("{\"type\":\"send_gesture_end\",\"id\":\"mode\"}"],0,2])");
}

TEST_F (PageLibraryTest, SwitchesToggleAsGesturesAndFollowThePatch)
{
    // The later createControl checks show that a text without | still makes a knob, that a
    // discrete step of 0 makes a knob while step 1 makes options, and that a non-parameter
    // endpoint gets no control.
    openControlsPage();

    // init 1 starts the switch on. A click sends the opposite of the last reported value, but the
    // class changes only when report arrives. So after report 0 the switch is off, the second
    // click sends 1, and 0.6 turns it on. getDisplayValue gives On for 0.6 and Off for 0.5, so 0.5
    // itself counts as off.
    EXPECT_EQ (page->evaluate (R"((() => {
        const s = make ('bypass', { boolean: true, init: 1 });
        const states = [s instanceof Controls.Switch, s.className];
        connection.sent = [];
        s.click();
        report ('bypass', 0);
        states.push (s.className);
        s.click();
        report ('bypass', 0.6);
        states.push (s.className, s.getDisplayValue (0.6), s.getDisplayValue (0.5));
        return [states, connection.sent.map ((m) => JSON.parse (m)).filter ((m) => m.type === 'send_value').map ((m) => m.value)];
    })())"),
              R"([[true,"switch-container switch-on","switch-container switch-off","switch-container switch-on","On","Off"],[0,1]])");

    // createControl picks by annotation; no control for what is not a parameter.
    EXPECT_EQ (page->evaluate (R"([
        Controls.createControl (connection, { endpointID: 'a', purpose: 'parameter', annotation: { text: 'One' } }) instanceof Controls.Knob,
        Controls.createControl (connection, { endpointID: 'b', purpose: 'parameter', annotation: { discrete: true, step: 0 } }) instanceof Controls.Knob,
        Controls.createControl (connection, { endpointID: 'c', purpose: 'parameter', annotation: { discrete: true, step: 1 } }) instanceof Controls.Options,
        Controls.createControl (connection, { endpointID: 'd', purpose: 'midi in' }) === undefined
    ])"), "[true,true,true,true]");
}

TEST_F (PageLibraryTest, ViewChoiceAndScaling)
{
    openPage (veltane::test::builtInManifestText());

    // getAvailableViewTypes offers custom only when manifest.view has a src. An array of views is
    // not searched, so it gives generic alone, and no connection gives an empty list. Asking for
    // generic gives the generic element with no width set, and createPatchView on an empty object
    // gives nothing. In scaling, the same holder is reused, so each pass overwrites its transform.
    // Limits with neither key, or a missing container, leave the transform at none. One limit is
    // enough to scale, and minScale 0.5 raises the 0.4 fit to 0.5.
    EXPECT_EQ (page->evaluate (R"x((async () => {
        const V = await import ("/trel_api/trel-patch-view.js");
        const withSrc = { manifest: { view: { src: "view.js" } } };
        return [V.getAvailableViewTypes (undefined), V.getAvailableViewTypes (withSrc),
                V.getAvailableViewTypes ({ manifest: { view: {} } }),
                V.getAvailableViewTypes ({ manifest: { view: [{ src: "view.js" }] } })];
    })())x"), R"([[],["custom","generic"],["generic"],["generic"]])");

    // "generic" passes over the patch's own view and its size.
    EXPECT_EQ (page->evaluate (R"x((async () => {
        const V = await import ("/trel_api/trel-patch-view.js");
        const connection = { manifest: { name: "x", view: { src: "view.js", width: 715, height: 400 } },
                             getResourceAddress: (p) => "/" + p,
                             addStatusListener() {}, removeStatusListener() {}, requestStatusUpdate() {} };
        const generic = await V.createPatchView (connection, "generic");
        return [generic.tagName, generic.style.width, (await V.createPatchView ({}))  ?? "none"];
    })())x"), R"(["TREL-GENERIC-PATCH-VIEW","","none"])");

    // Only a view that offers scale limits is scaled, to fit the container's
    // content box within the limits.
    EXPECT_EQ (page->evaluate (R"x((async () => {
        const V = await import ("/trel_api/trel-patch-view.js");
        const container = document.createElement ("div");
        container.style.cssText = "position: absolute; width: 800px; height: 100px; padding: 10px";
        const view = document.createElement ("div");
        view.style.cssText = "width: 400px; height: 200px";
        const holder = document.createElement ("div");
        holder.append (view);
        container.append (holder);
        document.body.append (container);

        const results = [];
        for (const limits of [undefined, {}, { minScale: 0.25 }, { maxScale: 3 }, { minScale: 0.5, maxScale: 2 }])
        {
            view.getScaleFactorLimits = limits ? () => limits : undefined;
            V.scalePatchViewToFit (view, holder, container);
            results.push (holder.style.transform);
        }
        V.scalePatchViewToFit ({ getScaleFactorLimits: () => ({ minScale: 1 }) }, holder, undefined);
        results.push (holder.style.transform);
        container.remove();
        return results;
    })())x"), R"x(["none","none","scale(0.4)","scale(0.4)","scale(0.5)","none"])x");
}

TEST_F (PageLibraryTest, ThePianoKeyboardPlaysNotesIntoAMIDIEndpoint)
{
    openControlsPage();

    // The element is defined before new, since constructing a custom element class that was never
    // defined throws. With root note 60 and 12 notes, a key for note 64 exists in the shadow root.
    // Each MIDI message is packed in one integer with the status byte highest: 0x90 0x40 0x64 is a
    // note-on for note 64 at velocity 100, and 0x80 is the matching note-off. Attaching sends
    // add_endpoint_listener first, and detaching sends one remove_endpoint_listener.
    EXPECT_EQ (page->evaluate (R"x((async () => {
        const PianoKeyboard = connection.utilities.PianoKeyboard;
        customElements.define ("test-keyboard", PianoKeyboard);
        const keyboard = new PianoKeyboard();
        keyboard.setAttribute ("root-note", "60");
        keyboard.setAttribute ("note-count", "12");
        document.body.append (keyboard);
        connection.sent = [];
        keyboard.attachToPatchConnection (connection, "midiIn");

        const events = [];
        keyboard.addEventListener ("note-down", (e) => events.push ("down " + e.detail.note));
        keyboard.addEventListener ("note-up", (e) => events.push ("up " + e.detail.note));

        const key = keyboard.shadowRoot.querySelector ('[data-note="64"]');
        key.dispatchEvent (new MouseEvent ("mousedown", { bubbles: true, composed: true, buttons: 1 }));
        key.dispatchEvent (new MouseEvent ("mouseup", { bubbles: true, composed: true }));

        const sent = connection.sent.map ((m) => JSON.parse (m));
        const values = sent.filter ((m) => m.type === "send_value").map ((m) => m.id + " " + m.value.message.toString (16));
        const keys = keyboard.shadowRoot.querySelectorAll (".natural-note").length + "/"
                   + keyboard.shadowRoot.querySelectorAll (".accidental-note").length;

        keyboard.detachPatchConnection (connection);
        const removed = connection.sent.map ((m) => JSON.parse (m)).filter ((m) => m.type === "remove_endpoint_listener").length;
        return [sent[0].type, values, events, keys, removed];
    })())x"), R"(["add_endpoint_listener",["midiIn 904064","midiIn 804064"],["down 64","up 64"],"7/5",1])");
}
