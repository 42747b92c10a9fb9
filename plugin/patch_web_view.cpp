#include "plugin/patch_web_view.h"

#include "kit/json.h"
#include "kit/mime_types.h"
#include "patch/manifest_resources.h"
#include "patch/patch_renderer.h"
#include "plugin/web_files.h"

#include <cstdio>
#include <exception>

namespace trel
{

namespace
{
    // The page template among the files compiled in.
    constexpr std::string_view pageTemplateFile = "patch_page.html";

    std::string_view getPageTemplate()
    {
        auto* file = plugin::findEmbeddedWebFile (pageTemplateFile);
        return file != nullptr ? file->content : std::string_view();
    }

    std::string_view withoutRoot (std::string_view path)
    {
        while (! path.empty() && path.front() == '/')
            path.remove_prefix (1);

        return path;
    }

    // JSON puts '<' only inside strings, so its escape keeps the value the same.
    std::string escapeForScriptElement (std::string_view json)
    {
        std::string result;
        result.reserve (json.size());

        for (auto c : json)
        {
            if (c == '<')
                result += "\\u003c";
            else
                result += c;
        }

        return result;
    }

    void replaceEvery (std::string& text, std::string_view placeholder, std::string_view replacement)
    {
        for (size_t pos = text.find (placeholder); pos != std::string::npos;
             pos = text.find (placeholder, pos + replacement.size()))
            text.replace (pos, placeholder.size(), replacement);
    }
}


//==============================================================================
PatchWebView::PatchWebView (Patch& p, const PatchManifest::View& view) : PatchView (p, view)
{
    kit::ui::WebView::Options options;
    options.enableDebugMode = false;
    options.fetchResource = [this] (const std::string& path) { return fetchResource (path); };

    webView = std::make_unique<kit::ui::WebView> (std::move (options));
    webView->bind ("trel_sendMessageToServer",
                   [this] (const kit::value::ValueView& args) { return handleMessageFromPage (args); });
}

PatchWebView::~PatchWebView()
{
    deactivate();
    flushPost.cancel();
    webView.reset();
}

namespace
{
    // A script of this size is evaluated at once rather than grown further.
    constexpr size_t maxPendingDeliveryBytes = 1 << 20;
}

void PatchWebView::sendMessage (const kit::value::ValueView& message)
{
    if (webView == nullptr)
        return;

    // Each message in its own statement: one the page's receiver throws on
    // must not keep the others from it, as separate evaluations would not.
    const bool first = pendingDeliveries.empty();
    pendingDeliveries += "try { window.trel_deliverMessageFromServer?.(" + kit::json::toString (message, true)
                           + "); } catch (e) { console.error (e); }\n";

    if (pendingDeliveries.size() >= maxPendingDeliveryBytes)
        flushMessages();
    else if (first)
        flushPost.post ([this] { flushMessages(); });
}

void PatchWebView::flushMessages()
{
    if (pendingDeliveries.empty())
        return;

    auto script = std::move (pendingDeliveries);
    pendingDeliveries.clear();

    if (webView != nullptr)
        webView->evaluateJavascript (script);
}

void PatchWebView::setStatusMessage (const std::string& text)
{
    flushMessages();

    if (webView != nullptr)
        webView->evaluateJavascript ("window.setStatusMessage (" + kit::json::getEscapedQuotedString (text) + ")");
}

void PatchWebView::reloadPage()
{
    flushMessages();

    if (webView != nullptr)
        webView->evaluateJavascript ("document.location.reload()");
}

//==============================================================================
std::optional<kit::ui::WebView::Resource> PatchWebView::fetchResource (const std::string& path) const
{
    auto relativePath = withoutRoot (path);

    if (relativePath.empty())
        return kit::ui::WebView::Resource { getRootPage(), "text/html" };

    auto content = readJavascriptResource (path, &patch.getCurrentManifest());

    if (! content || content->empty())
        return {};

    auto extension = getFileExtension (relativePath);
    std::string mimeType;

    if (mimeTypeOverride)
        mimeType = mimeTypeOverride (extension);

    if (mimeType.empty())
        mimeType = kit::getMIMETypeFromFilename (extension);

    return kit::ui::WebView::Resource { std::move (*content), std::move (mimeType) };
}

std::string PatchWebView::getRootPage() const
{
    auto& manifest = patch.getCurrentManifest();
    auto* defaultView = manifest.findDefaultView();

    auto manifestJSON = kit::json::toString (manifest.document, true);
    auto viewJSON = kit::json::toString (defaultView != nullptr ? defaultView->entry
                                                                : kit::value::createObject ({}), true);

    return fillPageTemplate (getPageTemplate(), manifestJSON, viewJSON, extraSetupCode);
}

std::string PatchWebView::fillPageTemplate (std::string_view pageTemplate, std::string_view manifestJSON,
                                            std::string_view viewJSON, std::string_view extraSetupCode)
{
    std::string page (pageTemplate);
    replaceEvery (page, "$MANIFEST$", escapeForScriptElement (manifestJSON));
    replaceEvery (page, "$VIEW_TO_USE$", escapeForScriptElement (viewJSON));
    replaceEvery (page, "$EXTRA_SETUP_CODE$", extraSetupCode);
    return page;
}

std::string PatchWebView::getFileExtension (std::string_view path)
{
    auto fileName = path.substr (path.rfind ('/') + 1);
    auto dot = fileName.rfind ('.');
    return dot == std::string_view::npos ? std::string() : std::string (fileName.substr (dot));
}

//==============================================================================
kit::value::Value PatchWebView::handleMessageFromPage (const kit::value::ValueView& args)
{
    if (args.isArray() && args.size() > 0)
    {
        try
        {
            patch.handleClientMessage (*this, args[0]);
        }
        catch (const std::exception& e)
        {
            std::printf ("Error processing message from client: %s\n", e.what());
            std::fflush (stdout);
        }
    }

    // The answers to a request reach the page before the request's own call returns there.
    flushMessages();
    return {};
}

} // namespace trel
