#pragma once

// trel::PatchWebView: the patch view that shows the patch's own page in a
// browser view. It serves the page and the patch's scripts from the data
// compiled into the program through the browser view's own URI scheme, binds
// the page function trel_sendMessageToServer to the patch's client protocol,
// and hands every message of the patch to the page's
// trel_deliverMessageFromServer.
//
// The page's content is computed afresh at every request from the patch's
// current manifest. Everything runs on the message thread, and requests, page
// calls and evaluations take effect only while GLib's default main context is
// dispatched there.

#include "kit/message_loop.h"
#include "kit/web_view.h"
#include "patch/patch.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace trel
{

class PatchWebView final : public PatchView
{
public:
    /// Joins the patch's active views (size and resizable flag from the view
    /// entry) and creates the browser view, which starts loading the page.
    PatchWebView (Patch&, const PatchManifest::View&);

    /// Leaves the patch's active views, then destroys the browser view.
    ~PatchWebView() override;

    /// Delivers one message to the page; dropped while the page has not yet
    /// installed its receiver (or without a native view). Messages sent in one
    /// go (a drain of the client event queue) reach the page in one script
    /// evaluation, each still through its own trel_deliverMessageFromServer
    /// call and in order: they are collected and evaluated together once the
    /// main loop runs again, or earlier when this view makes any other call
    /// into the page or answers one of the page's calls.
    ///
    /// The page runs in another process and may be slower than the patch: one
    /// such evaluation at a time is on its way, and what arrives meanwhile
    /// waits for it to finish, or for two seconds at most (a page that keeps
    /// an evaluation longer, or never reports its end, is sent the rest in a
    /// further one then). Whatever waits is sent by the view's own timer when
    /// it is due, never only when a later message arrives. A "param_value" is
    /// a state, not an event, so a newer one for the same endpoint replaces the
    /// one still waiting (it moves to the end, behind every message that came
    /// before it): however fast values arrive, the page is never more than one
    /// evaluation behind, and what waits stays bounded in memory.
    /// Evaluations of such batches start at most 25 times a second, which is
    /// as often as anybody follows a knob and spares the host's main thread
    /// redraws of pages that nobody can tell apart; with several editors open
    /// their pages take turns, spread evenly over that time and at least
    /// 10 ms apart (so with many editors each page is updated less often),
    /// so that one dispatch of the main loop does not redraw all of them at once.
    void sendMessage (const kit::value::ValueView&) override;

    /// Evaluates the collected messages now, even while an earlier evaluation
    /// has not finished.
    void flushMessages();

    /// How many entries the list of messages waiting for the page holds,
    /// counting those a newer value has replaced but not yet freed: what the
    /// waiting messages cost beyond their text.
    size_t getNumberOfWaitingEntries() const { return pendingDeliveries.size(); }

    /// Shows a status text in place of the patch view (the page's
    /// setStatusMessage). Before the page has run its script it has no effect.
    void setStatusMessage (const std::string& text);

    /// Reloads the page, which then asks the patch for its status again.
    void reloadPage();

    /// The browser view's resource callback: "/" (or "") gives the filled page
    /// template as text/html; any other path a patch file or a built-in asset
    /// with the MIME type of its extension; nothing (404) when neither holds a
    /// non-empty file of that path.
    std::optional<kit::ui::WebView::Resource> fetchResource (const std::string& path) const;

    /// The page template filled with the current manifest, its default view
    /// and extraSetupCode.
    std::string getRootPage() const;

    /// Fills the page template in three passes: every "$MANIFEST$", then every
    /// "$VIEW_TO_USE$", then every "$EXTRA_SETUP_CODE$". Each pass continues
    /// after the text it has just inserted, so a pass never searches its own
    /// insertions but later passes do. The two JSON texts go into a script
    /// element, so every '<' in them is written as its six-character unicode
    /// escape (JSON puts '<' only inside strings, where the escape reads back
    /// as the same text): no "</script>" or "<!--" inside a manifest can end or
    /// bend the element.
    static std::string fillPageTemplate (std::string_view pageTemplate,
                                         std::string_view manifestJSON,
                                         std::string_view viewJSON,
                                         std::string_view extraSetupCode);

    /// The extension of a path's file name, from its last '.' on (".js"), or
    /// empty when the file name has none.
    static std::string getFileExtension (std::string_view path);

    /// Script text put in place of "$EXTRA_SETUP_CODE$"; empty by default.
    std::string extraSetupCode;

    /// Asked first for the MIME type of every served file, with its extension;
    /// an empty answer falls back to the MIME table. Unset by default.
    std::function<std::string (const std::string& extension)> mimeTypeOverride;

    /// The browser view; the editor embeds its native widget.
    std::unique_ptr<kit::ui::WebView> webView;

private:
    kit::value::Value handleMessageFromPage (const kit::value::ValueView& args);
    void deliverPending (bool evenWhileOneIsOnItsWay);
    void deliverAt (std::chrono::steady_clock::time_point);
    void evaluationFinished (uint64_t evaluation);
    void compactPendingDeliveries();

    // The statements of the messages not yet evaluated, in order, each with
    // the endpoint of its "param_value" (empty for other messages); a
    // statement replaced by a newer value of its endpoint is left empty until
    // the list is compacted.
    struct PendingDelivery
    {
        std::string statement, endpoint;
    };

    std::vector<PendingDelivery> pendingDeliveries;
    size_t pendingBytes = 0, numReplaced = 0;
    // Where each endpoint's waiting "param_value" stands in pendingDeliveries.
    std::unordered_map<std::string, size_t> pendingParameterValues;

    // The newest evaluation handed to the browser view, whether the view has
    // not yet reported its end, and when it started; the timer that delivers
    // what waits when it is due, and the time it is armed for.
    uint64_t lastEvaluation = 0;
    bool evaluationOnItsWay = false;
    std::chrono::steady_clock::time_point lastEvaluationStart;
    kit::messageloop::Timer deliveryTimer;
    std::chrono::steady_clock::time_point deliveryTimerDue;

    // The main loop call that evaluates the waiting messages (taken back when
    // the view goes), and whether one is queued.
    kit::messageloop::CancellablePost flushPost;
    bool flushPosted = false;
};

} // namespace trel
