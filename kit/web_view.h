#pragma once

// A browser view over WebKitGTK (4.0 API) that shows pages served from memory.
//
// The view registers a custom URI scheme (the part of its home address before
// ':') whose requests go to the resource callback, and loads its home address
// at creation. It only ever shows its own scheme: navigation anywhere else is
// refused, and bound functions answer only a page of that scheme.
//
// WebKit allows one handler per scheme and web context, while a process may
// hold several views of the same scheme (one per open editor): the handler is
// registered once and every request is routed to the view that made it; a
// request whose view is gone fails.
//
// Page functions made with bind() return promises. A call posts
// {"id", "fn", "params"} through the script message handler "external"; the
// view calls the C++ function with the "params" array and settles the promise
// with its result as JSON (or rejects it when the function throws).
//
// Everything here runs on the thread that dispatches GLib's default main
// context (the message thread): requests, bound calls and evaluations happen
// only while that context is dispatched. A view with a native view keeps that
// context owned by the thread that made it while it lives, so that no other
// thread of the process runs GTK's and the web engine's sources meanwhile
// (kit::messageloop::SoleOwnership). When GTK cannot be initialised (no
// display, or a GTK 2 host), another thread runs the context, or the view
// cannot be made, the view exists without a native view and its operations do
// nothing.
//
// The views open at a time share one ephemeral web context: the pages come
// from memory and keep nothing, so WebKit writes no cache or storage under the
// user's home. The context goes with the last view, and each view's page
// process ends with the view, whether or not the main loop runs afterwards.

#include "kit/value.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kit::ui
{

/// Initialises GTK (X11 backend) once per process for the browser views; later
/// calls return the first successful result at once, and a failed attempt (no
/// display) is retried next time. Leaves the process locale alone: GTK would
/// otherwise switch it to the environment's, which changes how the C library
/// reads and writes numbers in the host process. When it is the one that
/// initialises GTK (no host GTK in the process), GTK's windows are drawn at
/// scale 1 and at 96 dots per inch whatever GDK_SCALE or the desktop says
/// (its Gdk/WindowScalingFactor, its Xft/DPI): the views' zoom scales the
/// pages to the device pixels of the windows they sit in. Refuses, without making any
/// GTK call, when the process already holds GTK 2 (see isGtk2InProcess).
/// Message thread only.
bool ensureGtkInitialised();

/// Where GTK's X connection is ours alone (GTK was started here, not by a
/// host), and Xlib holds events of it that a round trip outside GDK's own
/// look read off the socket: wakes GLib's default main context, so that
/// whatever loop runs it makes another pass, in which GDK takes them. Without
/// that, they would wait behind a socket that is not readable until some
/// other event came. A GTK host's connection is left to the host's loop,
/// which looks at its queue on every pass. Message thread.
void wakeForQueuedToolkitEvents();

/// Once the last view has closed, the message thread keeps GLib's default
/// main context until the web engine has finished its work for the views (it
/// does so in later passes of the loop, on the thread that made them), at most
/// a few seconds. This lets that work run here for up to `limit` and then lets
/// go of the context at once: for a plug-in whose last instance goes, after
/// which nothing of its own may run the loop. Called from inside the dispatch
/// of another loop that runs the context on this thread (a GTK host's), it
/// returns at once: none of that work can run before the call returns, and
/// that loop finishes it in its later passes. Message thread.
void finishClosedViewsWork (std::chrono::milliseconds limit);

/// Ends at once, without waiting for it, whatever the message thread still
/// keeps the context for once the last view has closed, and hears of none of
/// the engine's objects any longer: for a plug-in library the host is about to
/// let go of. Does nothing while a view is open. Message thread.
void letGoOfClosedViews();

/// True when GTK 2 was loaded into the process before GTK 3 was initialised
/// here (a host built on GTK 2). Both export the same symbol names, so every
/// GTK call made from this process would reach GTK 2's functions: the views
/// then stay without a native view and no GTK or WebKit function is ever
/// called. Asks the dynamic loader only; makes no GTK call.
bool isGtk2InProcess();

class WebView
{
public:
    /// One served file: its bytes and MIME type.
    struct Resource
    {
        std::string data;
        std::string mimeType;
    };

    /// Answers a request of the view's scheme, given the request's path (such as
    /// "/" or "/trel_api/trel-patch-view.js"). No resource: status 404. An
    /// exception: the request fails with code 399, "Something went wrong".
    using FetchResource = std::function<std::optional<Resource> (const std::string& path)>;

    struct Options
    {
        /// Developer extras and the page's console messages on standard output.
        bool enableDebugMode = false;

        /// Replaces WebKit's user agent when not empty.
        std::string customUserAgent;

        /// Serves the view's scheme. Without it no scheme is registered and the
        /// view starts empty.
        FetchResource fetchResource;

        /// The home address (scheme, host and path). Empty: defaultHomeURI.
        std::string customSchemeURI;
    };

    static constexpr const char* defaultHomeURI = "kit://view/";

    explicit WebView (Options);
    ~WebView();

    WebView (const WebView&) = delete;
    WebView& operator= (const WebView&) = delete;

    /// False when GTK or the native view could not be made.
    bool hasNativeView() const;

    /// True when the view was made without a native view because another
    /// thread runs GLib's default main context (a host's GLib thread): that
    /// thread would run GTK's and the web engine's work beside this one.
    bool isRefusedForAnotherGLibThread() const;

    /// The native GtkWidget (for embedding), or nullptr. The view keeps its own
    /// reference; an embedder that adds it to a container must remove it again
    /// before destroying that container.
    void* getNativeWidget() const;

    /// The home address the view loads.
    const std::string& getHomeURI() const;

    /// Makes window[name] a function returning a promise that the C++ function
    /// settles. The function receives the call's arguments as an array (big
    /// integers arrive as decimal strings); its result becomes the promise's
    /// value. The binding applies to the current page and to every page loaded
    /// later. Returns false without a native view.
    using BoundFunction = std::function<value::Value (const value::ValueView& args)>;
    bool bind (const std::string& name, BoundFunction);

    /// Runs a script in the current page without waiting for a result. Before
    /// the view's first page has committed (there is no page of its own to
    /// run in yet), scripts wait for that commit, in order; those still
    /// waiting when the view goes never run. Returns false without a native
    /// view.
    bool evaluateJavascript (const std::string& script);

    /// Runs a script in the current page (waiting for the first page's commit
    /// as above) and reports how it went: onDone
    /// receives an empty text when the script ran, "Failed to fetch result"
    /// when it did not (a syntax error, or an exception it threw). Called later
    /// on the message thread, and never once the view has been destroyed.
    /// Returns false (and never calls onDone) without a native view.
    using EvaluationCallback = std::function<void (const std::string& error)>;
    bool evaluateJavascript (const std::string& script, EvaluationCallback onDone);

    /// Draws the page this many device pixels to a CSS pixel (1 is unscaled,
    /// and what a new view starts with), so a page shown at a display's or
    /// host's scale fills its widget. GTK's own scale of the view's window
    /// (GDK_SCALE, or a desktop's Gdk/WindowScalingFactor) and the scale
    /// WebKit derives from GTK's font resolution (a desktop's Xft/DPI over
    /// 96) are taken out of it, also when they change later; the zoom stays
    /// for later pages.
    /// Returns false without a native view or for a zoom that is not a scale.
    bool setZoom (double zoom);

    struct Pimpl;

private:
    std::unique_ptr<Pimpl> pimpl;
};

/// Tells the view whose native widget this is that the window it was shown in
/// went with the host's before the view did. Its page process then ends as
/// WebKit ends it, not at once: ending it makes the view draw once more, on
/// surfaces of that window, which the X server no longer has.
void markWindowLost (void* nativeWidget);

} // namespace kit::ui
