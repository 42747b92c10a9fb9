// The browser view in a real WebKitGTK view under Xvfb: pages served from
// memory with status and headers, bound functions and their promises, script
// evaluation, refused navigation, forged call ids, and several views of one
// scheme in one process.

#include "kit/json.h"
#include "kit/message_loop.h"
#include "kit/web_view.h"
#include "common/gtk_display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using kit::ui::WebView;
namespace ml = kit::messageloop;

namespace
{
    // Runs each test against a real WebView through the ServedView helper. The view fetches its
    // pages through fetchResource from an in-memory table, and page scripts call back into C++
    // through the bound report function. The test pumps the message loop until enough reports have
    // arrived. Every wait shares this 30-second limit, so a page that never reports makes
    // pumpUntil return false and the test fails instead of hanging. Reports are kept as JSON text,
    // so report('x3') is stored as "x3" with its quotes.
    constexpr auto generous = std::chrono::seconds (30);

    // A view serving a table of files, with a bound "report" that collects the
    // JSON texts of its first argument.
    struct ServedView
    {
        // Both lambdas capture this, so a ServedView must stay where it was built. The tests keep
        // it on the stack or behind a unique_ptr. An empty homeURI leaves customSchemeURI empty,
        // and the first test shows that this gives WebView::defaultHomeURI.
        explicit ServedView (std::map<std::string, WebView::Resource> filesToServe, std::string homeURI = {})
            : files (std::move (filesToServe))
        {
            WebView::Options options;
            options.customSchemeURI = std::move (homeURI);
            options.fetchResource = [this] (const std::string& path) -> std::optional<WebView::Resource>
            {
                // The path is recorded before the lookup, so paths that throw or are missing are
                // recorded too. The multi-view test relies on this to check exactly which paths
                // each view asked for.
                requestedPaths.push_back (path);

                // The first test expects the page's fetch of this path to reject. An exception
                // from this callback must therefore reach the page as a failed request.
                if (path == "/throws")
                    throw std::runtime_error ("broken");

                if (auto found = files.find (path); found != files.end())
                    return found->second;

                // An empty optional means there is no such file. The first test expects the page
                // to see this as status 404 with an empty body.
                return {};
            };

            view = std::make_unique<WebView> (std::move (options));
            view->bind ("report", [this] (const kit::value::ValueView& args) -> kit::value::Value
            {
                reports.push_back (args.isArray() && args.size() > 0 ? kit::json::toString (args[0]) : "<none>");
                return kit::value::createString ("noted");
            });
        }

        // Returns false on timeout. Callers ASSERT on the result, so later indexing into reports
        // stays within the collected count.
        bool waitForReports (size_t count)
        {
            return ml::pumpUntil ([&] { return reports.size() >= count; }, generous);
        }

        std::map<std::string, WebView::Resource> files;
        // Each entry in reports is the JSON text of one report call, for example "\"first\"" for a
        // string or "42" for a number.
        std::vector<std::string> requestedPaths, reports;
        // The view is declared last, so it is destroyed first, before the files and vectors its
        // callbacks touch.
        std::unique_ptr<WebView> view;
    };

    // The page has no head or title, so document.title is empty. The evaluation test relies on
    // this to get "x3".
    WebView::Resource html (std::string body)
    {
        return { "<!DOCTYPE html><html><body>" + std::move (body) + "</body></html>", "text/html" };
    }

    // A module script is used so the tests can write top-level await and import. A relative import
    // such as ./n.js resolves against the page's path.
    WebView::Resource moduleScript (std::string text)
    {
        return { "<!DOCTYPE html><html><body><script type=\"module\">" + std::move (text)
                   + "</script></body></html>", "text/html" };
    }
}

class WebViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Every test needs a native view, so without a display the whole suite is skipped rather
        // than failed.
        if (! veltane::test::haveDisplay())
            GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    }
};

TEST_F (WebViewTest, ServesModulesWithStatusHeadersAndMIMEType)
{
    // Table keys are URL paths. "/" is the home page, and the script's "./lib/answer.js" import is
    // served from the "/lib/answer.js" entry.
    ServedView served ({
        { "/", moduleScript (R"js(
            import { answer } from "./lib/answer.js";
            const ok = await fetch ("/data.json");
            const missing = await fetch ("/missing.js");
            let failed = "no";
            try { await fetch ("/throws"); } catch (e) { failed = "yes"; }
            window.report ({ answer: answer, path: location.pathname,
                             status: ok.status, type: ok.headers.get ("Content-Type"),
                             cache: ok.headers.get ("Cache-Control"),
                             origin: ok.headers.get ("Access-Control-Allow-Origin"),
                             body: await ok.text(),
                             missing: missing.status, missingBody: await missing.text(),
                             failed: failed });
        )js") },
        { "/lib/answer.js", { "export const answer = 42;", "application/javascript" } },
        { "/data.json", { "{\"a\": 1}", "application/json" } },
    });

    ASSERT_TRUE (served.view->hasNativeView());
    EXPECT_EQ (served.view->getHomeURI(), WebView::defaultHomeURI);
    ASSERT_TRUE (served.waitForReports (1));

    // Prints the raw report text with any failed expectation below, since a parse of unexpected
    // text would hide what the page sent.
    SCOPED_TRACE (served.reports[0]);
    auto report = kit::json::parse (served.reports[0]);
    EXPECT_EQ (report["answer"].getInt64(), 42);
    EXPECT_EQ (report["path"].getString(), "/");
    EXPECT_EQ (report["status"].getInt64(), 200);
    EXPECT_EQ (report["type"].getString(), "application/json");
    EXPECT_EQ (report["cache"].getString(), "no-store");
    EXPECT_EQ (report["origin"].getString(), "*");
    EXPECT_EQ (report["body"].getString(), "{\"a\": 1}");
    EXPECT_EQ (report["missing"].getInt64(), 404);
    EXPECT_EQ (report["missingBody"].getString(), "");
    EXPECT_EQ (report["failed"].getString(), "yes");
}

TEST_F (WebViewTest, BoundFunctionsGetTheirArgumentsAndSettleTheirPromises)
{
    // twice, args and fails are bound only after the view is constructed. The test expects the
    // page's script to find them when it runs.
    ServedView served ({ { "/", moduleScript (R"js(
        const results = {};
        results.plain = await window.twice (21);
        results.noArgs = await window.args();
        results.many = await window.args (1, "two", [3], { four: 4 }, null, true);
        results.big = await window.args (12345678901234567890n);
        try { await window.fails(); results.fails = "resolved"; } catch (e) { results.fails = "rejected"; }
        results.report = await window.report ("first");
        window.report (results);
    )js") } });

    served.view->bind ("twice", [] (const kit::value::ValueView& args)
    {
        // The page sends 21, the handler doubles it, and the page's await yields 42.
        return kit::value::createInt32 (args[0].get<int32_t>() * 2);
    });
    served.view->bind ("args", [] (const kit::value::ValueView& args)
    {
        // args echoes its whole argument array as JSON text. No arguments gives "[]", and the
        // BigInt arrives as the string "12345678901234567890".
        return kit::value::createString (kit::json::toString (args));
    });
    served.view->bind ("fails", [] (const kit::value::ValueView&) -> kit::value::Value
    {
        // A throwing handler must reject the page's promise, which makes results.fails "rejected".
        throw std::runtime_error ("no");
    });

    ASSERT_TRUE (served.waitForReports (2));
    // The awaited report("first") is the first report. The collected results arrive as the second.
    EXPECT_EQ (served.reports[0], "\"first\"");

    auto results = kit::json::parse (served.reports[1]);
    EXPECT_EQ (results["plain"].getInt64(), 42);
    EXPECT_EQ (results["noArgs"].getString(), "[]");
    EXPECT_EQ (results["many"].getString(), "[1, \"two\", [3], {\"four\": 4}, null, true]");
    EXPECT_EQ (results["big"].getString(), "[\"12345678901234567890\"]");
    EXPECT_EQ (results["fails"].getString(), "rejected");
    EXPECT_EQ (results["report"].getString(), "noted");
}

TEST_F (WebViewTest, EvaluatesScriptsInTheCurrentPage)
{
    ServedView served ({ { "/", html ("<script>window.report ('loaded');</script>") } });
    ASSERT_TRUE (served.waitForReports (1));

    // document.title is empty, so 'x' + (1 + 2) gives "x3".
    EXPECT_TRUE (served.view->evaluateJavascript ("window.report (document.title + 'x' + (1 + 2));"));
    ASSERT_TRUE (served.waitForReports (2));
    EXPECT_EQ (served.reports[1], "\"x3\"");

    // A binding made after the page loaded reaches the current page at once.
    bool called = false;
    served.view->bind ("late", [&] (const kit::value::ValueView&) { called = true; return kit::value::Value(); });
    served.view->evaluateJavascript ("window.late();");
    EXPECT_TRUE (ml::pumpUntil ([&] { return called; }, generous));
}

// Whoever asks to hear that an evaluation finished hears it, whether it was
// asked while the page still loaded (held until the page commits) or once the
// page shows: the editor sends its next update only when the last one is done.
TEST_F (WebViewTest, EveryEvaluationWithACallbackReportsThatItFinished)
{
    // The page reports 'loaded', and each evaluation below reports its own name, so waiting for
    // two reports covers 'loaded' plus the first evaluation.
    ServedView served ({ { "/", html ("<script>window.report ('loaded');</script>") } });

    std::vector<std::string> finished;
    // The callback copies name because each call passes a temporary string, and it appends to
    // finished by reference.
    auto evaluateAndNote = [&] (const std::string& name)
    {
        return served.view->evaluateJavascript ("window.report ('" + name + "');",
                                                [&finished, name] (const std::string&) { finished.push_back (name); });
    };

    // This is issued right after construction, before any pumping.
    EXPECT_TRUE (evaluateAndNote ("whileLoading"));
    ASSERT_TRUE (served.waitForReports (2));

    EXPECT_TRUE (evaluateAndNote ("onceShown"));
    EXPECT_TRUE (evaluateAndNote ("andAgain"));
    EXPECT_TRUE (ml::pumpUntil ([&] { return finished.size() >= 3; }, generous));
    // Callbacks must fire in the same order the evaluations were asked for.
    EXPECT_EQ (finished, (std::vector<std::string> { "whileLoading", "onceShown", "andAgain" }));
}

TEST_F (WebViewTest, NavigationToAnyOtherSchemeIsRefused)
{
    ServedView served ({ { "/", html ("<script>window.report (location.href);</script>") },
                         { "/second", html ("<script>window.report (location.href);</script>") } });
    ASSERT_TRUE (served.waitForReports (1));
    EXPECT_EQ (served.reports[0], "\"kit://view/\"");

    // Each foreign target is tried three ways: top-level navigation, a new window and an iframe.
    // None may load, so the data: page's 'escaped' report must never appear.
    for (auto* target : { "data:text/html,<script>window.report('escaped')</script>",
                          "about:blank",
                          "file:///etc/hostname",
                          "http://127.0.0.1:9/" })
    {
        served.view->evaluateJavascript (std::string ("location.href = ") + kit::json::getEscapedQuotedString (target) + ";");
        served.view->evaluateJavascript (std::string ("window.open (") + kit::json::getEscapedQuotedString (target) + ");");
        served.view->evaluateJavascript ("const f = document.createElement ('iframe'); f.src = "
                                           + kit::json::getEscapedQuotedString (target) + "; document.body.appendChild (f);");
    }

    // Our own scheme still navigates; nothing else ever reported.
    served.view->evaluateJavascript ("setTimeout (() => { location.href = '/second'; }, 300);");
    // The second page reports its own address on load, which shows the kit scheme still navigates
    // after the refused attempts.
    ASSERT_TRUE (served.waitForReports (2));
    EXPECT_EQ (served.reports[1], "\"kit://view/second\"");

    served.view->evaluateJavascript ("window.report (String (window.frames.length));");
    ASSERT_TRUE (served.waitForReports (3));
    // Exactly three reports: the two page loads and the frame count. Nothing from any foreign
    // target arrived.
    EXPECT_EQ (served.reports.size(), 3u);
}

TEST_F (WebViewTest, ForgedCallMessagesAreIgnored)
{
    ServedView served ({ { "/", html ("<script>window.report ('loaded');</script>") } });
    // The page must have loaded before the evaluation below, so that
    // window.webkit.messageHandlers.external is present.
    ASSERT_TRUE (served.waitForReports (1));

    // Ids that would splice script into the answer, missing or odd members.
    served.view->evaluateJavascript (R"js(
        const post = (m) => window.webkit.messageHandlers.external.postMessage (m);
        post (JSON.stringify ({ id: "1]; window.injected = 1; window._fnBindings[1", fn: "report", params: ["forged"] }));
        post (JSON.stringify ({ id: 1.5, fn: "report", params: ["fraction"] }));
        post (JSON.stringify ({ fn: "report", params: ["noid"] }));
        post (JSON.stringify ({ id: 7, fn: "unknown", params: [] }));
        post (JSON.stringify ([1, 2]));
        post ("not json");
        post (12);
        window.report (String (window.injected));
    )js");

    ASSERT_TRUE (served.waitForReports (2));
    // window.injected is still undefined, so the spliced id was not run as script.
    EXPECT_EQ (served.reports[1], "\"undefined\"");

    // The condition is never true, so this just pumps for 200 ms to let any late forged call come
    // through. Its result is ignored.
    ml::pumpUntil ([] { return false; }, std::chrono::milliseconds (200));
    // Still two reports: none of the forged report calls reached the handler.
    EXPECT_EQ (served.reports.size(), 2u);
}

TEST_F (WebViewTest, ViewsOfOneSchemeServeAndAnswerTheirOwnPages)
{
    // Three views share the default scheme in one process. Each must be served from its own table.
    std::vector<std::unique_ptr<ServedView>> views;

    // Each view's n.js exports that view's index, so a report shows which table served the module.
    // For example, view 2 must report "2".
    for (int i = 0; i < 3; ++i)
        views.push_back (std::make_unique<ServedView> (std::map<std::string, WebView::Resource> {
            { "/", moduleScript ("import { n } from './n.js'; window.report (n);") },
            { "/n.js", { "export const n = " + std::to_string (i) + ";", "application/javascript" } } }));

    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE (views[(size_t) i]->waitForReports (1));
        EXPECT_EQ (views[(size_t) i]->reports, std::vector<std::string> { std::to_string (i) });
        // Each view fetched exactly its own two paths and nothing requested by another view.
        EXPECT_EQ (views[(size_t) i]->requestedPaths, (std::vector<std::string> { "/", "/n.js" }));
    }

    // With the middle one gone the others keep serving.
    views[1].reset();
    // A reload fetches "/" and "/n.js" again. Each view's second report must still be its own
    // index.
    views[0]->view->evaluateJavascript ("location.reload();");
    views[2]->view->evaluateJavascript ("location.reload();");
    ASSERT_TRUE (views[0]->waitForReports (2));
    ASSERT_TRUE (views[2]->waitForReports (2));
    EXPECT_EQ (views[0]->reports[1], "0");
    EXPECT_EQ (views[2]->reports[1], "2");
}

TEST_F (WebViewTest, ACustomHomeAddressSetsSchemeAndPath)
{
    // The path part of the home URI picks the table entry, so "/start/page.html" is served instead
    // of "/".
    ServedView served ({ { "/start/page.html", html ("<script>window.report (location.href);</script>") } },
                       "other-scheme://host/start/page.html");

    EXPECT_EQ (served.view->getHomeURI(), "other-scheme://host/start/page.html");
    ASSERT_TRUE (served.waitForReports (1));
    EXPECT_EQ (served.reports[0], "\"other-scheme://host/start/page.html\"");
}
