/*
 * Drives a web page inside a kit WebView for tests, serving every request from memory and reading
 * results back through bound native functions. The constructor installs a resource callback that
 * answers "/" with the given page, then paths registered by addFile, then the embedded web-file
 * table. It also binds two functions the page calls: one records outgoing messages in sent, the
 * other records tagged evaluation results. evaluate and waitForSentMessages pump the message loop
 * until those vectors hold what they wait for, for up to 30 seconds, while the free helpers build
 * the page and the JSON envelopes a test delivers to it.
 */
#include "page_runner.h"

#include "engine/processor/veltane_processor.h"
#include "kit/json.h"
#include "kit/message_loop.h"
#include "kit/mime_types.h"
#include "plugin/patch_web_view.h"
#include "plugin/web_files.h"

#include <gtest/gtest.h>

#include <chrono>

namespace veltane::test
{

namespace
{
    constexpr auto generous = std::chrono::seconds (30);

    // Returns an empty view when no embedded file has that name, so a missing template or manifest
    // yields empty text.
    std::string_view embeddedFile (std::string_view name)
    {
        auto* file = trel::plugin::findEmbeddedWebFile (name);
        return file != nullptr ? file->content : std::string_view();
    }
}

std::string fillPageTemplate (std::string_view manifestJSON, std::string_view viewJSON)
{
    return trel::PatchWebView::fillPageTemplate (embeddedFile ("patch_page.html"), manifestJSON, viewJSON, {});
}

std::string_view builtInManifestText()
{
    return embeddedFile ("Veltane.trelvopatch");
}

// Without an error text the status carries an empty "warning" member instead of "error"; both
// forms include the manifest, the processor's program description parsed as JSON, a fixed 44100
// sample rate and the host name "Test".
std::string statusMessageJSON (std::string_view manifestJSON, std::string_view errorText)
{
    auto status = kit::value::createObject ("");

    if (errorText.empty())
        status.addMember ("warning", kit::value::createString ("").getView());
    else
        status.addMember ("error", kit::value::createString (errorText).getView());

    status.addMember ("manifest", kit::json::parse (manifestJSON).getView());
    status.addMember ("details", kit::json::parse (performer::Veltane::programDescriptionText).getView());
    status.addMember ("sampleRate", 44100.0);
    status.addMember ("host", kit::value::createString ("Test").getView());

    auto message = kit::value::createObject ("");
    message.addMember ("type", kit::value::createString ("status").getView());
    message.addMember ("message", status.getView());
    return kit::json::toString (message, true);
}

std::string paramValueMessageJSON (std::string_view endpointID, double value)
{
    auto payload = kit::value::createObject ("");
    payload.addMember ("endpointID", kit::value::createString (endpointID).getView());
    payload.addMember ("value", value);

    auto message = kit::value::createObject ("");
    message.addMember ("type", kit::value::createString ("param_value").getView());
    message.addMember ("message", payload.getView());
    return kit::json::toString (message, true);
}

//==============================================================================
PageRunner::PageRunner (std::string page) : rootPage (std::move (page))
{
    kit::ui::WebView::Options options;
    options.fetchResource = [this] (const std::string& path) -> std::optional<kit::ui::WebView::Resource>
    {
        // Records every path, including ones that end up unanswered.
        requestedPaths.push_back (path);

        // An empty path is served as the root page.
        if (path == "/" || path.empty())
            return kit::ui::WebView::Resource { rootPage, "text/html" };

        // Extra files are served as JavaScript whatever their extension, and take priority over
        // embedded files with the same path.
        if (auto extra = extraFiles.find (path); extra != extraFiles.end())
            return kit::ui::WebView::Resource { extra->second, "application/javascript" };

        // The first character, normally "/", is dropped before the table lookup, so "/view.js" is
        // looked up as "view.js"; the MIME type comes from the full path.
        if (auto* file = trel::plugin::findEmbeddedWebFile (std::string_view (path).substr (1)))
            return kit::ui::WebView::Resource { std::string (file->content), kit::getMIMETypeFromFilename (path) };

        // No resource is returned for any other path.
        return {};
    };

    view = std::make_unique<kit::ui::WebView> (std::move (options));

    view->bind ("trel_sendMessageToServer", [this] (const kit::value::ValueView& args) -> kit::value::Value
    {
        // Only the first argument is kept; a call with no arguments records nothing.
        if (args.isArray() && args.size() > 0)
            sent.emplace_back (args[0]);

        return {};
    });

    view->bind ("trel_testReport", [this] (const kit::value::ValueView& args) -> kit::value::Value
    {
        // Each result is stored as (evaluation ID, text); an ID that cannot be read as int32
        // becomes 0 and a missing text becomes empty. Results are only ever appended.
        if (args.isArray() && args.size() >= 2)
            results.emplace_back (args[0].getWithDefault<int32_t> (0), std::string (args[1].getWithDefault ("")));

        return {};
    });
}

PageRunner::~PageRunner() = default;

void PageRunner::addFile (std::string path, std::string javascript)
{
    extraFiles[std::move (path)] = std::move (javascript);
}

bool PageRunner::hasNativeView() const
{
    return view->hasNativeView();
}

std::vector<kit::value::Value> PageRunner::getSentMessagesOfType (std::string_view type) const
{
    std::vector<kit::value::Value> found;

    // Checks for an object with a string "type" before comparing, so messages of any other shape
    // are skipped rather than matched.
    for (auto& message : sent)
        if (message.isObject() && message.hasObjectMember ("type") && message["type"].isString()
              && message["type"].getString() == type)
            found.push_back (message);

    return found;
}

bool PageRunner::waitForSentMessages (std::string_view type, size_t count)
{
    // Recomputes the filtered list on every poll and returns false if fewer than count arrive
    // within 30 seconds; messages sent before the call count too, since sent is only emptied by
    // clearSentMessages.
    return kit::messageloop::pumpUntil ([&] { return getSentMessagesOfType (type).size() >= count; }, generous);
}

void PageRunner::deliver (std::string_view messageJSON)
{
    // The optional call does nothing if the page has not defined its receiver yet; the JSON text
    // is pasted in as an object literal.
    view->evaluateJavascript ("window.trel_deliverMessageFromServer?.(" + std::string (messageJSON) + ");");
}

std::string PageRunner::evaluate (std::string_view expression)
{
    // Each call gets its own ID so a late result from an earlier evaluation cannot be taken for
    // this one.
    auto id = nextEvaluationID++;
    auto idText = std::to_string (id);

    // The expression is awaited inside an async function and its result posted back through
    // trel_testReport; undefined becomes null, so an expression giving 5 returns "5", and a thrown
    // error returns "error: " plus its text.
    view->evaluateJavascript ("(async () => {\n"
                              "  try {\n"
                              "    const result = await (" + std::string (expression) + "\n);\n"
                              "    window.trel_testReport (" + idText + ", JSON.stringify (result === undefined ? null : result));\n"
                              "  } catch (e) {\n"
                              "    window.trel_testReport (" + idText + ", \"error: \" + e);\n"
                              "  }\n"
                              "})();");

    std::string result;

    auto arrived = kit::messageloop::pumpUntil ([&]
    {
        for (auto& [resultID, text] : results)
            if (resultID == id)
            {
                result = text;
                return true;
            }

        return false;
    }, generous);

    // A time-out records a non-fatal gtest failure and returns an empty string, so the test
    // carries on.
    if (! arrived)
        ADD_FAILURE() << "no result from the page for: " << expression;

    return result;
}

void PageRunner::settle()
{
    // A zero-delay timer fires only after tasks already queued, so awaiting it lets pending page
    // work run first.
    evaluate ("new Promise ((resolve) => setTimeout (resolve, 0))");
}

} // namespace veltane::test
