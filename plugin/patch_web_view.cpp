#include "plugin/patch_web_view.h"

#include "kit/json.h"
#include "kit/mime_types.h"
#include "patch/manifest_resources.h"
#include "patch/patch_renderer.h"
#include "plugin/web_files.h"

#include <algorithm>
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


namespace
{
    // Waiting messages of this size are evaluated at once, whether or not the
    // page has finished the evaluation before: memory stays bounded even for
    // messages that do not replace each other.
    constexpr size_t maxPendingDeliveryBytes = 1 << 20;

    // Evaluations of waiting messages start at least this far apart: a page
    // redrawn more often than this costs the host's main thread the copy of
    // every frame (for each open editor), while nobody follows knobs faster.
    constexpr auto minimumEvaluationInterval = std::chrono::milliseconds (40);

    // Every web view's page updates together are spread evenly over that
    // interval, and never come closer than minimumPageUpdateSpacing: the host's
    // main thread copies each redrawn page, and pages updated close together
    // are redrawn in one main-loop dispatch, so sixteen editors at once would
    // cost one host callback sixteen copies. With many editors each page is
    // updated less often (sixteen: about six times a second). Message thread only.
    constexpr auto minimumPageUpdateSpacing = std::chrono::milliseconds (10);
    int numberOfWebViews = 0;
    std::chrono::steady_clock::time_point lastPageUpdate;

    // A browser view that has not reported the end of an evaluation for this
    // long is not waited for any more: what waits meanwhile goes out then, in
    // an evaluation of its own (the view may report the end later, or never).
    // Not sooner: on a busy machine a page often takes longer than a second
    // to answer, and every evaluation sent on top of one it is still working
    // through only gives it more work before it reaches the newest values.
    constexpr auto evaluationStallLimit = std::chrono::seconds (2);

    // Replaced statements are let go of, and once they outnumber the waiting
    // ones (and this many), the list is compacted: however long the page
    // keeps an evaluation, the waiting messages take no more memory than the
    // limit above and their list no more than twice their number.
    constexpr size_t minReplacedBeforeCompacting = 64;

    // The endpoint of a "param_value" envelope, or nothing for every other message.
    std::string_view parameterValueEndpoint (const kit::value::ValueView& message)
    {
        if (! message.isObject() || ! message.hasObjectMember ("type") || ! message.hasObjectMember ("message"))
            return {};

        auto type = message["type"];
        auto body = message["message"];

        if (! type.isString() || type.getString() != "param_value" || ! body.isObject() || ! body.hasObjectMember ("endpointID"))
            return {};

        auto id = body["endpointID"];
        return id.isString() ? id.getString() : std::string_view();
    }
}

//==============================================================================
PatchWebView::PatchWebView (Patch& p, const PatchManifest::View& view) : PatchView (p, view)
{
    kit::ui::WebView::Options options;
    options.enableDebugMode = false;
    options.fetchResource = [this] (const std::string& path) { return fetchResource (path); };

    webView = std::make_unique<kit::ui::WebView> (std::move (options));
    ++numberOfWebViews;
    webView->bind ("trel_sendMessageToServer",
                   [this] (const kit::value::ValueView& args) { return handleMessageFromPage (args); });
}

PatchWebView::~PatchWebView()
{
    deactivate();
    flushPost.cancel();
    deliveryTimer.clear();
    --numberOfWebViews;
    webView.reset();
}

void PatchWebView::sendMessage (const kit::value::ValueView& message)
{
    if (webView == nullptr)
        return;

    // Each message in its own statement: one the page's receiver throws on
    // must not keep the others from it, as separate evaluations would not.
    auto statement = "try { window.trel_deliverMessageFromServer?.(" + kit::json::toString (message, true)
                       + "); } catch (e) { console.error (e); }\n";

    const auto endpoint = parameterValueEndpoint (message);

    if (! endpoint.empty())
    {
        auto [waiting, isNew] = pendingParameterValues.try_emplace (std::string (endpoint), pendingDeliveries.size());

        if (! isNew)
        {
            // The older value never reaches the page: the newer one stands
            // behind everything sent before it.
            auto& replaced = pendingDeliveries[waiting->second];
            pendingBytes -= replaced.statement.size();
            std::string().swap (replaced.statement);
            replaced.endpoint.clear();
            ++numReplaced;
            waiting->second = pendingDeliveries.size();
        }
    }

    pendingBytes += statement.size();
    pendingDeliveries.push_back ({ std::move (statement), std::string (endpoint) });

    if (numReplaced >= minReplacedBeforeCompacting && numReplaced * 2 > pendingDeliveries.size())
        compactPendingDeliveries();

    if (pendingBytes >= maxPendingDeliveryBytes)
    {
        flushMessages();
    }
    else if (! flushPosted)
    {
        flushPosted = true;
        flushPost.post ([this]
        {
            flushPosted = false;
            deliverPending (false);
        });
    }
}

void PatchWebView::flushMessages()
{
    deliverPending (true);
}

void PatchWebView::compactPendingDeliveries()
{
    std::erase_if (pendingDeliveries, [] (const PendingDelivery& d) { return d.statement.empty(); });
    numReplaced = 0;
    pendingParameterValues.clear();

    for (size_t i = 0; i < pendingDeliveries.size(); ++i)
        if (! pendingDeliveries[i].endpoint.empty())
            pendingParameterValues[pendingDeliveries[i].endpoint] = i;
}

void PatchWebView::deliverPending (bool evenWhileOneIsOnItsWay)
{
    if (pendingDeliveries.empty())
        return;

    const auto now = std::chrono::steady_clock::now();

    if (! evenWhileOneIsOnItsWay)
    {
        // Too soon after this view's last evaluation, or after any view's: the
        // rest waits for its turn (what arrives meanwhile joins it).
        auto due = std::max (lastEvaluationStart + minimumEvaluationInterval,
                             lastPageUpdate + std::max<std::chrono::steady_clock::duration> (
                                                  minimumEvaluationInterval / std::max (numberOfWebViews, 1),
                                                  minimumPageUpdateSpacing));

        // One evaluation at a time: the page takes what has gathered meanwhile
        // when it has finished the last one (evaluationFinished), or once it
        // has kept it too long.
        if (evaluationOnItsWay)
            due = std::max (due, lastEvaluationStart + evaluationStallLimit);

        // Whatever happens meanwhile, the timer delivers at the due time: no
        // message waits for another one to be sent.
        if (now < due)
        {
            deliverAt (due);
            return;
        }
    }

    // Everything waiting goes now; a timer armed for it is not needed any more.
    deliveryTimer.clear();

    std::string script;
    script.reserve (pendingBytes);

    for (auto& delivery : pendingDeliveries)
        script += delivery.statement;

    pendingDeliveries.clear();
    pendingParameterValues.clear();
    pendingBytes = 0;
    numReplaced = 0;

    const auto evaluation = ++lastEvaluation;

    if (webView != nullptr && webView->evaluateJavascript (script, [this, evaluation] (const std::string&)
                                                           { evaluationFinished (evaluation); }))
    {
        evaluationOnItsWay = true;
        lastEvaluationStart = lastPageUpdate = now;
    }
}

void PatchWebView::deliverAt (std::chrono::steady_clock::time_point due)
{
    // An earlier time than the armed one replaces it.
    if (deliveryTimer.isActive() && deliveryTimerDue <= due)
        return;

    const auto delay = std::chrono::ceil<std::chrono::milliseconds> (due - std::chrono::steady_clock::now());
    deliveryTimerDue = due;
    deliveryTimer = kit::messageloop::Timer (static_cast<uint32_t> (std::max<int64_t> (delay.count(), 0)), [this]
    {
        // Cleared first: the delivery may arm a new one.
        deliveryTimer.clear();
        deliverPending (false);
        return false;
    });
}

void PatchWebView::evaluationFinished (uint64_t evaluation)
{
    // Only the newest evaluation's end counts: one given up on as stalled may
    // still report, after a newer one has started.
    if (evaluation != lastEvaluation)
        return;

    evaluationOnItsWay = false;
    deliverPending (false);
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
