/*
 * Hosts a patch's worker scripts in hidden browser views, one view per Worker. The patch's factory
 * makes a Worker, and initialise creates its view. The view's fetchResource serves a generated
 * HTML page at "/" and the manifest's JavaScript at other paths. Bound functions carry the page's
 * messages, errors, console output and audio-file reads back. sendMessage pushes JSON the other
 * way by evaluating script in the page. The patch is reached through a shared cell that the
 * destructor clears, so callbacks that outlive the Worker find no patch.
 */
#include "plugin/web_view_patch_worker.h"

#include "kit/json.h"
#include "kit/message_loop.h"
#include "kit/mime_types.h"
#include "kit/web_view.h"
#include "patch/manifest_resources.h"
#include "patch/patch_worker.h"
#include "plugin/patch_web_view.h"
#include "plugin/web_files.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace trel
{

namespace
{
// Returns an empty view when no embedded file has that name, and createPage then starts from an
// empty page.
std::string_view getEmbeddedPage (std::string_view name)
{
    auto* file = plugin::findEmbeddedWebFile (name);
    return file != nullptr ? file->content : std::string_view();
}

// Each search resumes after the inserted text, so a replacement that contains the placeholder is
// not expanded again: replacing "X" with "XX" in "X" gives "XX", then the search from position 2
// finds nothing.
void replaceEvery (std::string& text, std::string_view placeholder, std::string_view replacement)
{
    for (size_t pos = text.find (placeholder); pos != std::string::npos;
         pos = text.find (placeholder, pos + replacement.size()))
        text.replace (pos, placeholder.size(), replacement);
}

/// JSON for a script element: every '<' (only ever inside JSON strings) as its
/// unicode escape, so that no "</script>" in a manifest can end the element.
std::string escapeForScriptElement (std::string_view json)
{
    std::string result;
    result.reserve (json.size());

    for (auto c : json)
        result += c == '<' ? std::string_view ("\\u003c") : std::string_view (&c, 1);

    return result;
}

// A relative name gets a leading slash ("worker.js" becomes the JSON string "/worker.js"), and the
// result is escaped like the manifest so it can sit inside the script element.
std::string getModuleLiteral (const std::string& script)
{
    return escapeForScriptElement (kit::json::getEscapedQuotedString (script.starts_with ('/') ? script : "/" + script));
}

// The "sourceTransformer" page only receives the module path. Every other type gets the worker
// page, with the whole manifest document inlined as JSON as well as the worker module.
std::string createPage (const std::string& workerType, const PatchManifest& manifest)
{
    if (workerType == "sourceTransformer")
    {
        std::string page (getEmbeddedPage ("source_transformer.html"));
        replaceEvery (page, "WORKER_MODULE", getModuleLiteral (manifest.sourceTransformerScript));
        return page;
    }

    std::string page (getEmbeddedPage ("patch_worker.html"));
    replaceEvery (page, "MANIFEST", escapeForScriptElement (kit::json::toString (manifest.document)));
    replaceEvery (page, "WORKER_MODULE", getModuleLiteral (manifest.workerScript));
    return page;
}

/// The console level of a _trel_console_log call: 0 (log) unless the second
/// argument reads as 1 (info) to 4 (debug).
int readConsoleLevel (const kit::value::ValueView& args)
{
    if (args.size() < 2)
        return 0;

    auto v = args[1];
    // Arguments that are not numbers, bools or strings keep this 1 (info), and so does a string
    // with no leading digits. "3abc" parses as 3, while "7" parses as 7 and then falls to 0.
    int64_t level = 1;

    if (v.isInt() || v.isFloat())
        level = v.get<int64_t>();
    else if (v.isBool())
        level = v.getBool() ? 1 : 0;
    else if (v.isString())
    {
        auto text = std::string (v.getString());
        char* end = nullptr;
        auto parsed = std::strtoll (text.c_str(), &end, 10);
        level = end != text.c_str() ? parsed : 1;
    }

    // Every value outside 1–4, such as 0, 5 or -1, maps to 0 (log).
    return level >= 1 && level <= 4 ? static_cast<int> (level) : 0;
}

// Gives an empty string when the index is past the end or the argument is not a string.
std::string readText (const kit::value::ValueView& args, uint32_t index)
{
    if (args.size() <= index || ! args[index].isString())
        return {};

    return std::string (args[index].getString());
}

//==============================================================================
class Worker final : public Patch::WorkerContext
{
public:
    // The patch pointer lives in a shared cell, so every lambda handed to the view shares it and
    // sees the destructor's reset.
    Worker (Patch& p, std::string type)
        : patch (std::make_shared<Patch*> (&p)), workerType (std::move (type))
    {
    }

    ~Worker() override
    {
        // The view may be running one of its own callbacks right now (a script
        // error that unloads the patch): it goes after the current dispatch,
        // and whatever it serves until then no longer reaches the patch.
        *patch = nullptr;

        if (webView != nullptr)
            kit::messageloop::postMessage ([view = std::shared_ptr<kit::ui::WebView> (std::move (webView))]() mutable
                                           { view.reset(); });
    }

    void initialise (std::function<void (const kit::value::ValueView&)> onMessage,
                     std::function<void (const std::string&)> onError) override
    {
        // A second call drops the earlier view before making a new one.
        webView.reset();

        kit::ui::WebView::Options options;
        options.enableDebugMode = true;
        // Reads the current manifest on each request, so the page reflects the manifest at load
        // time. Returns nothing once the Worker has gone.
        options.fetchResource = [patchRef = patch, type = workerType] (const std::string& path)
                                  -> std::optional<kit::ui::WebView::Resource>
        {
            auto* p = *patchRef;

            if (p == nullptr)
                return {};

            auto& manifest = p->getCurrentManifest();

            if (path == "/")
                return kit::ui::WebView::Resource { createPage (type, manifest), "text/html" };

            if (auto content = readJavascriptResource (path, &manifest))
                return kit::ui::WebView::Resource { std::move (*content), kit::getMIMETypeFromFilename (path) };

            return {};
        };

        webView = std::make_unique<kit::ui::WebView> (std::move (options));

        // Without a native view nothing is bound, so the page has no functions to call.
        if (! webView->hasNativeView())
            return;

        // Bound before the page (which the view began to load) can run.
        webView->bind ("_trel_console_log", [] (const kit::value::ValueView& args) -> kit::value::Value
        {
            if (args.size() == 0)
                return {};

            auto text = args[0].isString() ? std::string (args[0].getString()) : kit::json::toString (args[0]);
            // Level 4 (debug) goes to stderr and every other level to stdout. Each line is flushed
            // so output interleaves in order.
            auto* stream = readConsoleLevel (args) == 4 ? stderr : stdout;
            std::fprintf (stream, "%s\n", text.c_str());
            std::fflush (stream);
            return {};
        });

        // onMessage and onError are copied into the bindings. An empty function is checked before
        // each call.
        webView->bind ("trel_sendMessageToServer", [onMessage] (const kit::value::ValueView& args) -> kit::value::Value
        {
            if (args.size() > 0 && onMessage)
                onMessage (args[0]);

            return {};
        });

        webView->bind ("trel_reportError", [onError] (const kit::value::ValueView& args) -> kit::value::Value
        {
            if (args.size() > 0 && onError)
                onError (readText (args, 0));

            return {};
        });

        webView->bind ("_internalReadResourceAsAudioData", [patchRef = patch] (const kit::value::ValueView& args) -> kit::value::Value
        {
            // Any exception from reading the resource yields an empty value rather than leaving
            // the binding.
            try
            {
                auto file = readText (args, 0);
                auto* p = *patchRef;

                if (file.empty() || p == nullptr)
                    return {};

                // The optional second argument is passed on as the annotation, and is empty when
                // absent.
                auto annotation = args.size() > 1 ? kit::value::Value (args[1]) : kit::value::Value();
                return readManifestResourceAsAudioData (p->getCurrentManifest(), file, annotation);
            }
            catch (...)
            {
                return {};
            }
        });
    }

    void sendMessage (const std::string& json, std::function<void (const std::string&)> onError) override
    {
        if (webView == nullptr)
            return;

        // The JSON is spliced in verbatim as the call's argument. The optional chaining makes the
        // call a no-op while the page has no currentView. Only non-empty error strings reach
        // onError.
        webView->evaluateJavascript ("window.currentView?.deliverMessageFromServer (" + json + ");",
                                     [onError] (const std::string& error)
                                     {
                                         if (! error.empty() && onError)
                                             onError (error);
                                     });
    }

private:
    // Cleared when the worker goes, for the view's callbacks that outlive it.
    std::shared_ptr<Patch*> patch;
    std::string workerType;
    std::unique_ptr<kit::ui::WebView> webView;
};
} // namespace

void enableWebViewPatchWorker (Patch& patch)
{
    // Each call makes a fresh Worker for the requested type; the factory holds the patch by
    // reference.
    patch.workerContextFactory = [&patch] (const std::string& workerType) -> std::unique_ptr<Patch::WorkerContext>
    {
        return std::make_unique<Worker> (patch, workerType);
    };
}

} // namespace trel
