/*
 * Gives the test its own X connection and top-level window, and answers questions about the window
 * tree by querying the server. Each query method calls XSync first, so every request already sent
 * on this connection has been handled before anything is read. The set of live connections lets
 * usesConnection tell apart errors that come from these windows. Windows are assigned to clients
 * by masking their ids with the connection's resource mask. imageOf can read a window's pixels
 * only after keepChildImages has redirected the children.
 */
#include "clap_host/gui/support/x11_host_window.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

namespace clap_test
{

namespace
{
    Display* asDisplay (void* d) { return static_cast<Display*> (d); }

    // Returning without acting lets Xlib carry on after any error instead of ending the process.
    int ignoreXError (Display*, XErrorEvent*) { return 0; }

    // The connections of the windows alive, which only these windows use.
    std::mutex connectionsLock;
    // Keyed by Display pointer; entries are added by both constructors and removed by the
    // destructor.
    std::set<void*> connections;

    void addConnection (void* display)
    {
        // The constructor for an existing window may hold a null display when openDisplay fails.
        if (display == nullptr)
            return;

        const std::lock_guard<std::mutex> l (connectionsLock);
        connections.insert (display);
    }

    std::vector<Window> childrenOf (Display* display, Window window)
    {
        Window root = 0, parent = 0;
        Window* list = nullptr;
        unsigned int count = 0;
        std::vector<Window> result;

        // XQueryTree returns 0 when it fails, for example on a window that has gone, and the
        // result is then empty.
        if (XQueryTree (display, window, &root, &parent, &list, &count) != 0 && list != nullptr)
            result.assign (list, list + count);

        if (list != nullptr)
            XFree (list);

        return result;
    }

    template <typename Visit>
    void forEachBelow (Display* display, Window window, Visit&& visit)
    {
        // Depth-first, each window visited before its children; the list is copied before
        // recursing, so no Xlib buffer outlives childrenOf.
        for (auto child : childrenOf (display, window))
        {
            visit (child);
            forEachBelow (display, child, visit);
        }
    }

    /// The base of a window's id: the resource mask of a connection (in
    /// Xlib's internal view of it) covers the part each client numbers itself.
    unsigned long clientOf (Display* display, Window window)
    {
        // Example: with a mask of 0x1fffff, window 0x2a00005 gives 0x2a00000, the same base as
        // every other window of that client.
        return window & ~reinterpret_cast<_XDisplay*> (display)->resource_mask;
    }

    // A connection to $DISPLAY, tried again under a deadline far above a
    // fast machine's time: an X server started without -noreset resets when
    // its last client leaves, and drops a connection that comes in meanwhile
    // (tests beside this one come and go). None when DISPLAY is not set.
    Display* openDisplay()
    {
        // Without DISPLAY there is nothing to retry, so it returns at once.
        if (std::getenv ("DISPLAY") == nullptr)
            return nullptr;

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);

        for (;;)
        {
            if (auto* display = XOpenDisplay (nullptr))
                return display;

            // At least one attempt is always made, then one every 100 ms until the deadline.
            if (std::chrono::steady_clock::now() > deadline)
                return nullptr;

            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }
    }
}

void X11HostWindow::makeXErrorsNonFatal()
{
    // Once, as a toolkit does when it starts: a host may set a handler of
    // its own later.
    static std::once_flag once;
    std::call_once (once, [] { XSetErrorHandler (ignoreXError); });
}

bool X11HostWindow::usesConnection (void* display)
{
    const std::lock_guard<std::mutex> l (connectionsLock);
    return connections.count (display) != 0;
}

X11HostWindow::X11HostWindow (int width, int height, bool mapped)
{
    // Done before opening, so errors on this connection are already ignored.
    makeXErrorsNonFatal();

    // The display is shared with every test running beside this one (see
    // openDisplay).
    auto* display = openDisplay();

    // display_ stays null: isOpen is false and the destructor does nothing.
    if (display == nullptr)
        return;

    display_ = display;
    // Registered before the first request, so errors from creating the window already count as
    // this connection's.
    addConnection (display_);
    const int screen = DefaultScreen (display);
    window_ = XCreateSimpleWindow (display, RootWindow (display, screen), 0, 0,
                                   static_cast<unsigned> (width), static_cast<unsigned> (height), 0,
                                   BlackPixel (display, screen), WhitePixel (display, screen));

    if (mapped)
        XMapWindow (display, window_);

    // The window then exists on the server before its id is handed to a plug-in.
    XSync (display, False);
}

void X11HostWindow::show (int width, int height)
{
    auto* display = asDisplay (display_);

    if (display == nullptr)
        return;

    // A width or height of 0 or less becomes 1, because X refuses zero-sized windows.
    XResizeWindow (display, window_, static_cast<unsigned> (width > 0 ? width : 1), static_cast<unsigned> (height > 0 ? height : 1));
    XMapWindow (display, window_);
    XSync (display, False);
}

// Installs no error handler, and ownsWindow_ false keeps the destructor from destroying a window
// it did not make.
X11HostWindow::X11HostWindow (unsigned long existingWindow)
    : display_ (openDisplay()), window_ (existingWindow), ownsWindow_ (false)
{
    addConnection (display_);
}

X11HostWindow::~X11HostWindow()
{
    if (display_ == nullptr)
        return;

    if (ownsWindow_)
        XDestroyWindow (asDisplay (display_), window_);

    // The connection stays in the set until the destroy has been handled, so errors it causes
    // still count as this window's.
    XSync (asDisplay (display_), False);

    {
        const std::lock_guard<std::mutex> l (connectionsLock);
        connections.erase (display_);
    }

    XCloseDisplay (asDisplay (display_));
}

std::vector<unsigned long> X11HostWindow::children() const
{
    XSync (asDisplay (display_), False);
    auto list = childrenOf (asDisplay (display_), window_);
    return { list.begin(), list.end() };
}

X11HostWindow::Size X11HostWindow::sizeOf (unsigned long window) const
{
    XSync (asDisplay (display_), False);
    XWindowAttributes attributes {};

    // A window that cannot be queried gives a 0 by 0 size.
    if (XGetWindowAttributes (asDisplay (display_), window, &attributes) == 0)
        return {};

    return { attributes.width, attributes.height };
}

std::set<unsigned long> X11HostWindow::clientsInside() const
{
    auto* display = asDisplay (display_);
    XSync (display, False);
    std::set<unsigned long> clients;
    // Only descendants are counted; window_ itself is not.
    forEachBelow (display, window_, [&] (Window w) { clients.insert (clientOf (display, w)); });
    return clients;
}

int X11HostWindow::countWindowsOf (const std::set<unsigned long>& clients) const
{
    auto* display = asDisplay (display_);
    XSync (display, False);
    int n = 0;
    // Walks the whole screen from the root, counting one for each window whose base is in clients.
    forEachBelow (display, DefaultRootWindow (display), [&] (Window w) { n += clients.count (clientOf (display, w)) != 0; });
    return n;
}

std::string X11HostWindow::describeWindowsOf (const std::set<unsigned long>& clients) const
{
    auto* display = asDisplay (display_);
    XSync (display, False);
    std::string text;

    forEachBelow (display, DefaultRootWindow (display), [&] (Window w)
    {
        if (clients.count (clientOf (display, w)) == 0)
            return;

        Window root = 0, parent = 0;
        Window* list = nullptr;
        unsigned int count = 0;

        // Called only to learn the parent; the child list is freed at once.
        if (XQueryTree (display, w, &root, &parent, &list, &count) != 0 && list != nullptr)
            XFree (list);

        XWindowAttributes attributes {};
        // The result is not checked: a window that has gone prints with zeroed attributes and
        // shows as unmapped.
        XGetWindowAttributes (display, w, &attributes);

        XClassHint hint {};
        std::string className;

        if (XGetClassHint (display, w, &hint) != 0)
        {
            className = std::string (hint.res_name != nullptr ? hint.res_name : "") + "/"
                      + (hint.res_class != nullptr ? hint.res_class : "");
            XFree (hint.res_name);
            XFree (hint.res_class);
        }

        char* name = nullptr;
        std::string title;

        if (XFetchName (display, w, &name) != 0 && name != nullptr)
        {
            title = name;
            XFree (name);
        }

        char line[256];
        // snprintf cuts the line off at 255 characters.
        std::snprintf (line, sizeof (line), "0x%lx in 0x%lx %dx%d%+d%+d %s %s class \"%s\" name \"%s\"\n",
                       w, parent, attributes.width, attributes.height, attributes.x, attributes.y,
                       attributes.map_state == IsViewable ? "viewable" : attributes.map_state == IsUnviewable ? "unviewable" : "unmapped",
                       attributes.override_redirect ? "override-redirect" : "managed",
                       className.c_str(), title.c_str());
        text += line;
    });

    return text;
}

bool X11HostWindow::keepChildImages()
{
    auto* display = asDisplay (display_);
    int event = 0, error = 0;

    // With no display or no Composite extension, nothing is redirected.
    if (display == nullptr || ! XCompositeQueryExtension (display, &event, &error))
        return false;

    // Automatic redirection lets the server still draw the children into this window on screen.
    XCompositeRedirectSubwindows (display, window_, CompositeRedirectAutomatic);
    XSync (display, False);
    return true;
}

X11HostWindow::Image X11HostWindow::imageOf (unsigned long window) const
{
    auto* display = asDisplay (display_);
    XSync (display, False);

    XWindowAttributes attributes {};

    // A window that has gone, or is not viewable, gives an empty Image.
    if (XGetWindowAttributes (display, window, &attributes) == 0 || attributes.map_state != IsViewable)
        return {};

    // The window's own image, named afresh: a resize replaces it.
    const auto pixmap = XCompositeNameWindowPixmap (display, window);
    XSync (display, False);
    auto* image = XGetImage (display, pixmap, 0, 0, static_cast<unsigned> (attributes.width),
                             static_cast<unsigned> (attributes.height), AllPlanes, ZPixmap);
    Image result;

    if (image != nullptr)
    {
        result.width = attributes.width;
        result.height = attributes.height;
        // Example: a window of 800 by 600 reserves 480000 pixels.
        result.pixels.reserve (static_cast<size_t> (result.width * result.height));

        for (int y = 0; y < result.height; ++y)
            for (int x = 0; x < result.width; ++x)
                result.pixels.push_back (static_cast<uint32_t> (XGetPixel (image, x, y) & 0xffffff));

        XDestroyImage (image);
    }

    // Freed whether or not XGetImage succeeded.
    XFreePixmap (display, pixmap);
    XSync (display, False);
    return result;
}

} // namespace clap_test
