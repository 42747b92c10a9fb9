#pragma once

// The window a desktop host embeds a plug-in's gui in: a top-level window made
// with Xlib on the test's own display connection, and the questions a test
// asks the X server about it.
//
// Like the toolkits desktop hosts are built on, it makes X errors non-fatal
// for the whole process (Xlib's own handler ends the process), once, with
// the first window: a window that went away while it was being looked at, or
// a property a plug-in's toolkit sets with an atom that a server without a
// window manager never made, is not worth a dead host.

#include "common/pixel_image.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace clap_test
{

class X11HostWindow
{
public:
    /// A new top-level window, mapped at once unless `mapped` is false.
    X11HostWindow (int width = 800, int height = 600, bool mapped = true);

    /// Looks at a window another toolkit made (a GTK or Qt host's), without
    /// destroying it at the end and leaving X errors to that toolkit.
    explicit X11HostWindow (unsigned long existingWindow);

    ~X11HostWindow();

    /// Puts the forgiving handler in place, the first time only.
    static void makeXErrorsNonFatal();

    /// True for the connection of a window alive (made or looked at here):
    /// errors on it are the test's, from looking at windows that may go.
    static bool usesConnection (void* display);

    X11HostWindow (const X11HostWindow&) = delete;
    X11HostWindow& operator= (const X11HostWindow&) = delete;

    /// False when no display could be opened.
    bool isOpen() const { return display_ != nullptr; }

    unsigned long id() const { return window_; }

    /// Resizes the window and maps it, as a host shows the window it made
    /// for an editor once the editor is in it.
    void show (int width, int height);

    /// The window's direct children, after every request so far has reached
    /// the server.
    std::vector<unsigned long> children() const;

    struct Size { int width = 0, height = 0; };
    Size sizeOf (unsigned long window) const;

    /// The X clients (connections) that own the windows inside this one, at
    /// any depth, each named by the base of its window ids.
    std::set<unsigned long> clientsInside() const;

    /// The windows on the whole screen that belong to these clients. Other
    /// programs on the same display (tests running beside this one) do not
    /// count.
    int countWindowsOf (const std::set<unsigned long>& clients) const;

    /// Those windows a line each (id, parent, size, mapped or not, class and
    /// name), for a failure message.
    std::string describeWindowsOf (const std::set<unsigned long>& clients) const;

    /// From now on the windows put inside this one draw into images of their
    /// own (the X server's Composite extension), so what they show can be
    /// read whatever other windows on the display lie above them. False when
    /// the server cannot.
    bool keepChildImages();

    /// What a window inside this one shows, as 0xRRGGBB pixels row by row,
    /// after keepChildImages. Empty when it cannot be read.
    using Image = veltane::test::PixelImage;

    Image imageOf (unsigned long window) const;

private:
    void* display_ = nullptr;
    unsigned long window_ = 0;
    bool ownsWindow_ = true;
};

} // namespace clap_test
