#pragma once

// Reads the editor's page from a test: finds the patch's web view, binds one
// more page function through which scripts report back, and evaluates
// expressions in the page while JUCE's message loop (and with it the GLib
// pump) runs on the test's thread: by default dispatched directly, or by
// whatever drives it instead (a plug-in host's main loop).

#include "plugin_fixture.h"

#include "kit/json.h"
#include "plugin/juce_plugin_editor.h"
#include "plugin/patch_web_view.h"
#include "common/patch_test_access.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace plugin_test
{
    // Every element matching a selector, also inside shadow roots.
    constexpr const char* deepQueryScript = R"js(
        window.veltaneDeepQuery = window.veltaneDeepQuery || function (selector, root = document) {
            const found = [...root.querySelectorAll (selector)];
            for (const e of root.querySelectorAll ("*"))
                if (e.shadowRoot) found.push (...window.veltaneDeepQuery (selector, e.shadowRoot));
            return found;
        };
    )js";

    struct PageProbe
    {
        /// The probe of the most recently joined web view of the patch.
        explicit PageProbe (trel::Patch& patch)
        {
            for (auto* v : trel::PatchTestAccess::viewList (patch))
                if (auto* webView = dynamic_cast<trel::PatchWebView*> (v))
                    view = webView;

            EXPECT_NE (view, nullptr);

            if (view != nullptr)
                view->webView->bind ("veltaneTestReport", [this] (const kit::value::ValueView& args)
                {
                    if (args.isArray() && args.size() == 2 && args[0].isInt() && args[1].isString())
                        results[args[0].getInt64()] = std::string (args[1].getString());

                    return kit::value::Value();
                });
        }

        /// The JSON text of an expression's value (promises are awaited), or
        /// nothing when the page did not answer in time (not loaded yet, or
        /// reloading). A thrown error comes back as {"error": text}.
        std::optional<std::string> evaluate (const std::string& expression,
                                             std::chrono::milliseconds limit = std::chrono::seconds (5))
        {
            if (view == nullptr)
                return {};

            auto id = ++lastID;
            view->webView->evaluateJavascript (std::string (deepQueryScript)
                + "(async () => { try { return JSON.stringify (await (" + expression + ")) ?? 'null'; }"
                  " catch (e) { return JSON.stringify ({ error: String (e) }); } })()"
                  ".then ((text) => window.veltaneTestReport (" + std::to_string (id) + ", text));");

            if (! runUntil ([&] { return results.count (id) != 0; }, limit))
                return {};

            return results[id];
        }

        /// Evaluates until the expression gives the JSON text `expected`.
        bool waitFor (const std::string& expression, const std::string& expected,
                      std::chrono::milliseconds limit = std::chrono::seconds (30))
        {
            const auto deadline = std::chrono::steady_clock::now() + limit;

            while (std::chrono::steady_clock::now() < deadline)
            {
                if (evaluate (expression, std::chrono::milliseconds (500)) == expected)
                    return true;

                runUntil ([] { return false; }, std::chrono::milliseconds (20));
            }

            return false;
        }

        /// Waits until the page shows the patch view with its eight knobs.
        bool waitForKnobs()
        {
            return waitFor ("window.veltaneDeepQuery ('rotary-knob').length", "8");
        }

        /// Runs the message loop until the condition holds or the limit has passed.
        std::function<bool (const std::function<bool()>&, std::chrono::milliseconds)> runUntil = runMessagesUntil;

        trel::PatchWebView* view = nullptr;
        std::map<int64_t, std::string> results;
        int64_t lastID = 0;
    };
}
