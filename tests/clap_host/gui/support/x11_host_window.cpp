#include "clap_host/gui/support/x11_host_window.h"

#include <X11/Xlib.h>

namespace clap_test
{

namespace
{
    Display* asDisplay (void* d) { return static_cast<Display*> (d); }

    int ignoreXError (Display*, XErrorEvent*) { return 0; }

    std::vector<Window> childrenOf (Display* display, Window window)
    {
        Window root = 0, parent = 0;
        Window* list = nullptr;
        unsigned int count = 0;
        std::vector<Window> result;

        if (XQueryTree (display, window, &root, &parent, &list, &count) != 0 && list != nullptr)
            result.assign (list, list + count);

        if (list != nullptr)
            XFree (list);

        return result;
    }

    int countBelow (Display* display, Window window)
    {
        int n = 0;

        for (auto child : childrenOf (display, window))
            n += 1 + countBelow (display, child);

        return n;
    }
}

X11HostWindow::X11HostWindow (int width, int height)
{
    XSetErrorHandler (ignoreXError);
    auto* display = XOpenDisplay (nullptr);

    if (display == nullptr)
        return;

    display_ = display;
    const int screen = DefaultScreen (display);
    window_ = XCreateSimpleWindow (display, RootWindow (display, screen), 0, 0,
                                   static_cast<unsigned> (width), static_cast<unsigned> (height), 0,
                                   BlackPixel (display, screen), WhitePixel (display, screen));
    XMapWindow (display, window_);
    XSync (display, False);
}

X11HostWindow::~X11HostWindow()
{
    if (display_ == nullptr)
        return;

    XDestroyWindow (asDisplay (display_), window_);
    XSync (asDisplay (display_), False);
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

    if (XGetWindowAttributes (asDisplay (display_), window, &attributes) == 0)
        return {};

    return { attributes.width, attributes.height };
}

int X11HostWindow::countAllWindows() const
{
    auto* display = asDisplay (display_);
    XSync (display, False);
    return countBelow (display, DefaultRootWindow (display));
}

} // namespace clap_test
