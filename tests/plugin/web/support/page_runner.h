#pragma once

// Runs the patch page and its scripts from the compiled-in web files in a real
// WebKitGTK view: "/" is a page given by the test, every other path is looked up
// in the embedded table. The page's trel_sendMessageToServer is a bound function
// that records each message; messages from the "patch" are handed to the page's
// trel_deliverMessageFromServer, and results are read back by evaluating script.

#include "kit/value.h"
#include "kit/web_view.h"
#include "common/gtk_display.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltane::test
{

/// The page template with its placeholders filled in, as the editor serves it.
std::string fillPageTemplate (std::string_view manifestJSON, std::string_view viewJSON);

/// The built-in patch's manifest text from the compiled-in files.
std::string_view builtInManifestText();

/// A "status" message (envelope included) for the tape processor's program
/// description and the given manifest; with an error text it reports a failed build.
std::string statusMessageJSON (std::string_view manifestJSON, std::string_view errorText = {});

/// A "param_value" message for one endpoint.
std::string paramValueMessageJSON (std::string_view endpointID, double value);

class PageRunner
{
public:
    explicit PageRunner (std::string rootPage);
    ~PageRunner();

    bool hasNativeView() const;

    /// Serves a further script at a path (such as "/my-view.js").
    void addFile (std::string path, std::string javascript);

    /// Every message the page has sent, oldest first.
    const std::vector<kit::value::Value>& getSentMessages() const      { return sent; }
    std::vector<kit::value::Value> getSentMessagesOfType (std::string_view type) const;
    void clearSentMessages()                                            { sent.clear(); }

    /// Pumps the main loop until the page has sent `count` messages of the type.
    bool waitForSentMessages (std::string_view type, size_t count);

    /// Hands one message object (JSON text) to the page, as the patch would.
    void deliver (std::string_view messageJSON);

    /// Evaluates an expression (a promise is awaited) in the page and returns
    /// its result as JSON text; a thrown error comes back as "error: " + text.
    std::string evaluate (std::string_view expression);

    /// Lets pending page work run (events, timers, promise chains) by a round
    /// trip through the page.
    void settle();

    /// The paths the page asked for.
    const std::vector<std::string>& getRequestedPaths() const          { return requestedPaths; }

private:
    std::string rootPage;
    std::vector<kit::value::Value> sent;
    std::vector<std::string> requestedPaths;
    std::map<std::string, std::string> extraFiles;
    std::vector<std::pair<int, std::string>> results;
    int nextEvaluationID = 1;
    std::unique_ptr<kit::ui::WebView> view;
};

} // namespace veltane::test
