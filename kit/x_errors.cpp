#include "kit/x_errors.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <mutex>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xlibint.h>   // XESetCloseDisplay, and min/max macros
#undef min
#undef max

namespace kit::xerrors
{

namespace
{
    using Clock = std::chrono::steady_clock;

    /// How long a claim outlives what it was for: errors come when the
    /// connection is next read, which a busy host may do late.
    constexpr auto claimsOutlive = std::chrono::seconds (60);

    constexpr auto noSerial = std::numeric_limits<unsigned long>::max();

    struct OwnConnection
    {
        Display* display;
        unsigned long base, mask;   // the range its resource ids come from
    };

    struct Claim
    {
        unsigned long long id = 0;
        Display* display = nullptr;
        std::vector<unsigned long> windows;

        // Requests [from, until) are ours, whatever their errors.
        bool requests = false;
        unsigned long requestsFrom = 0, requestsUntil = noSerial;

        // Resources with ids in (from, until) are ours, as the connection
        // hands its ids out in rising order.
        bool resources = false;
        unsigned long resourcesFrom = 0, resourcesUntil = 0;

        // Requests (after, until) are ours where their errors say a resource is gone.
        bool lost = false, letGo = false;
        unsigned long lostAfter = 0, lostUntil = noSerial;

        Clock::time_point expires = Clock::time_point::max();
    };

    using WireToEvent = Bool (*) (Display*, XEvent*, xEvent*);
    using WireToError = Bool (*) (Display*, XErrorEvent*, xError*);

    /// A connection an embedded window of ours lives on, where Xlib's own
    /// conversion of DestroyNotify events and of errors passes through us
    /// (what Xlib did there before is kept and still done).
    struct WatchedConnection
    {
        Display* display;
        WireToEvent destroyNotify = nullptr;
        std::array<WireToError, 256> errors {};
    };

    struct State
    {
        std::mutex lock;
        XErrorHandler host = nullptr;
        std::vector<XErrorHandler> toolkits;   // installed by our toolkits as they started
        int starting = 0;
        std::vector<OwnConnection> connections;
        std::vector<Claim> claims;
        std::vector<WatchedConnection> watched;
        std::vector<Display*> followed;   // whose closing we hear of
        unsigned long long nextClaim = 1;
    };

    /// Never destroyed: the handler may still run while the process exits.
    State& the()
    {
        static State* s = new State();
        return *s;
    }

    bool namesAResource (const XErrorEvent& error)
    {
        // These carry a value or an atom where others carry a resource id.
        return error.resourceid != 0 && error.error_code != BadValue && error.error_code != BadAtom;
    }

    /// An error saying a resource the request used does not exist (a window,
    /// a drawable, a pixmap, a graphics context...), or any extension's error,
    /// which are about that extension's resources (RENDER's pictures among them).
    bool saysAResourceIsGone (const XErrorEvent& error)
    {
        switch (error.error_code)
        {
            case BadWindow: case BadPixmap: case BadCursor: case BadFont:
            case BadDrawable: case BadColor: case BadGC:
                return true;
            default:
                return error.error_code >= FirstExtensionError;
        }
    }

    bool isOurs (const State& s, Display* display, const XErrorEvent& error)
    {
        for (auto& c : s.connections)
        {
            if (c.display == display)
                return true;

            // A resource of our own connection named on another one (the
            // window an embedded window of ours was put in, say).
            if (namesAResource (error) && c.mask != 0 && (error.resourceid & ~c.mask) == c.base)
                return true;
        }

        for (auto& claim : s.claims)
        {
            if (claim.display != display)
                continue;

            if (namesAResource (error)
                 && std::find (claim.windows.begin(), claim.windows.end(), error.resourceid) != claim.windows.end())
                return true;

            if (claim.requests && error.serial >= claim.requestsFrom && error.serial < claim.requestsUntil)
                return true;

            if (claim.resources && namesAResource (error)
                 && error.resourceid > claim.resourcesFrom && error.resourceid < claim.resourcesUntil)
                return true;

            if (claim.lost && error.serial > claim.lostAfter && error.serial < claim.lostUntil
                 && saysAResourceIsGone (error))
                return true;
        }

        return false;
    }

    /// Errors that come of what our toolkit still sent to an embedded window
    /// of ours, or to what was inside it, after the host's window took it
    /// along: nobody may see these, whatever handler is in front.
    bool comesOfALoss (const State& s, Display* display, const XErrorEvent& error)
    {
        for (auto& claim : s.claims)
        {
            if (claim.display != display || ! claim.lost || error.serial <= claim.lostAfter)
                continue;

            if (error.serial < claim.lostUntil && saysAResourceIsGone (error))
                return true;

            if (namesAResource (error)
                 && std::find (claim.windows.begin(), claim.windows.end(), error.resourceid) != claim.windows.end())
                return true;
        }

        return false;
    }

    /// The first loss counts: a window inside goes before the one around it.
    void markLost (Claim& claim, unsigned long serial)
    {
        if (claim.letGo)
            return;

        if (! claim.lost || serial < claim.lostAfter)
            claim.lostAfter = serial;

        claim.lost = true;
    }

    WatchedConnection* findWatched (State& s, Display* display)
    {
        for (auto& w : s.watched)
            if (w.display == display)
                return &w;

        return nullptr;
    }

    /// Xlib converts each event as it reads it, before any error read after
    /// it: a loss is known here before the errors it causes arrive, even when
    /// they are read in the same pass and long before the toolkit handles the
    /// event.
    Bool convertDestroyNotify (Display* display, XEvent* event, xEvent* wire)
    {
        WireToEvent previous = nullptr;

        {
            auto& s = the();
            const std::lock_guard<std::mutex> l (s.lock);

            if (auto* w = findWatched (s, display))
                previous = w->destroyNotify;
        }

        const auto keep = (previous != nullptr ? previous : _XWireToEvent) (display, event, wire);

        if (event->type != DestroyNotify || event->xany.send_event)
            return keep;

        const auto window = event->xdestroywindow.window;
        const auto serial = event->xany.serial;

        auto& s = the();
        const std::lock_guard<std::mutex> l (s.lock);

        for (auto& claim : s.claims)
        {
            if (claim.display != display
                 || std::find (claim.windows.begin(), claim.windows.end(), window) == claim.windows.end())
                continue;

            markLost (claim, serial);
        }

        return keep;
    }

    /// Runs for each error as Xlib reads it, before the process's handler,
    /// whichever that is: GDK puts its own in front of ours for the length
    /// of each of its error traps, and one that hears an error outside its
    /// trap ends the process.
    Bool convertError (Display* display, XErrorEvent* error, xError* wire)
    {
        WireToError previous = nullptr;
        bool lost = false;

        {
            auto& s = the();
            const std::lock_guard<std::mutex> l (s.lock);

            if (auto* w = findWatched (s, display))
                previous = w->errors[wire->errorCode];

            lost = comesOfALoss (s, display, *error);
        }

        const auto keep = (previous != nullptr ? previous : _XDefaultWireError) (display, error, wire);
        return keep && ! lost;
    }

    /// An id of the connection's, taken as Xlib's own requests take theirs:
    /// Xlib gets the next one ready only in the sync step after a request.
    XID takeAnId (Display* dpy)
    {
        LockDisplay (dpy);
        const auto id = XAllocID (dpy);
        UnlockDisplay (dpy);
        SyncHandle();
        return id;
    }

    int forgetClosing (Display*, XExtCodes*);

    /// Forgets what we know of a connection as Xlib closes it, after the last
    /// errors it read: another connection may get its address later.
    void forgetAtClose (Display* display)
    {
        {
            auto& s = the();
            const std::lock_guard<std::mutex> l (s.lock);

            if (std::find (s.followed.begin(), s.followed.end(), display) != s.followed.end())
                return;

            s.followed.push_back (display);
        }

        if (auto* codes = XAddExtension (display))
            XESetCloseDisplay (display, codes->extension, forgetClosing);
    }

    /// Puts our conversions in Xlib's tables of a connection, once.
    void watch (Display* display)
    {
        {
            auto& s = the();
            const std::lock_guard<std::mutex> l (s.lock);

            if (findWatched (s, display) != nullptr)
                return;

            s.watched.push_back ({ display });
        }

        // Xlib takes the connection's lock to change its tables, and our
        // conversions take ours inside it: ours is not held here.
        const auto previousEvent = XESetWireToEvent (display, DestroyNotify, convertDestroyNotify);
        std::array<WireToError, 256> previousErrors {};

        for (int code = 1; code < 256; ++code)
            previousErrors[(size_t) code] = XESetWireToError (display, code, convertError);

        {
            auto& s = the();
            const std::lock_guard<std::mutex> l (s.lock);

            if (auto* w = findWatched (s, display))
            {
                w->destroyNotify = previousEvent;
                w->errors = previousErrors;
            }
        }

        forgetAtClose (display);
    }

    int route (Display* display, XErrorEvent* error)
    {
        // A host's handler that hands errors on to the one it found (ours)
        // must not loop.
        static thread_local bool inside = false;

        if (inside || display == nullptr || error == nullptr)
            return 0;

        XErrorHandler host = nullptr;

        {
            auto& s = the();
            const std::lock_guard<std::mutex> l (s.lock);

            if (isOurs (s, display, *error))
                return 0;

            host = s.host;
        }

        if (host == nullptr || host == route)
            return 0;

        inside = true;
        host (display, error);
        inside = false;
        return 0;
    }

    /// Puts ours in front and says what was there.
    XErrorHandler putInFront()
    {
        return XSetErrorHandler (route);
    }

    void adoptAsHosts (State& s, XErrorHandler found)
    {
        if (found != nullptr && found != route
             && std::find (s.toolkits.begin(), s.toolkits.end(), found) == s.toolkits.end())
            s.host = found;
    }

    int forgetClosing (Display* display, XExtCodes*)
    {
        auto& s = the();
        const std::lock_guard<std::mutex> l (s.lock);

        s.connections.erase (std::remove_if (s.connections.begin(), s.connections.end(),
                                             [display] (const OwnConnection& c) { return c.display == display; }),
                             s.connections.end());
        s.claims.erase (std::remove_if (s.claims.begin(), s.claims.end(),
                                        [display] (const Claim& c) { return c.display == display; }),
                        s.claims.end());
        s.watched.erase (std::remove_if (s.watched.begin(), s.watched.end(),
                                         [display] (const WatchedConnection& w) { return w.display == display; }),
                         s.watched.end());
        s.followed.erase (std::remove (s.followed.begin(), s.followed.end(), display), s.followed.end());
        return 0;
    }

    /// Under the lock: drops claims past their time, adds a new one.
    unsigned long long addClaim (State& s, Claim claim)
    {
        const auto now = Clock::now();
        s.claims.erase (std::remove_if (s.claims.begin(), s.claims.end(),
                                        [now] (const Claim& c) { return c.expires < now; }),
                        s.claims.end());
        claim.id = s.nextClaim++;
        s.claims.push_back (std::move (claim));
        return s.claims.back().id;
    }

    template <typename Change>
    void changeClaim (unsigned long long id, Change&& change)
    {
        auto& s = the();
        const std::lock_guard<std::mutex> l (s.lock);

        for (auto& c : s.claims)
            if (c.id == id)
                change (c);
    }
}

//==============================================================================
ToolkitStart::ToolkitStart()
{
    auto& s = the();
    const std::lock_guard<std::mutex> l (s.lock);

    if (s.starting++ == 0)
        adoptAsHosts (s, putInFront());
}

ToolkitStart::~ToolkitStart()
{
    auto& s = the();
    const std::lock_guard<std::mutex> l (s.lock);

    if (--s.starting == 0)
    {
        const auto installed = putInFront();

        if (installed != route && installed != s.host)
            s.toolkits.push_back (installed);
    }
}

void takeFront()
{
    auto& s = the();
    const std::lock_guard<std::mutex> l (s.lock);
    adoptAsHosts (s, putInFront());
}

void addOwnConnection (Connection* display)
{
    if (display == nullptr)
        return;

    {
        auto& s = the();
        const std::lock_guard<std::mutex> l (s.lock);

        for (auto& c : s.connections)
            if (c.display == display)
                return;

        // Xlib's display record keeps the base and mask of its resource ids
        // (private3 and private4 in the view Xlib.h gives of it).
        auto* d = reinterpret_cast<_XPrivDisplay> (display);
        s.connections.push_back ({ display, d->private3, d->private4 });
    }

    forgetAtClose (display);
}

void stepAside()
{
    auto& s = the();
    const std::lock_guard<std::mutex> l (s.lock);

    // A connection of ours still open may still bring errors (GTK's stays
    // open for the process's life once started): the handler stays for them.
    if (s.host == nullptr || ! s.connections.empty())
        return;

    // Someone else may have gone in front of ours since; they stay there.
    if (const auto previous = XSetErrorHandler (s.host); previous != route)
        XSetErrorHandler (previous);
}

//==============================================================================
OwnRequests::OwnRequests (Connection* display) : connection (display), claim (0)
{
    if (display == nullptr)
        return;

    forgetAtClose (display);

    // An id taken for nothing marks where the ids made from here on start.
    firstId = takeAnId (display);

    Claim c;
    c.display = display;
    c.requests = true;
    c.requestsFrom = XNextRequest (display);

    auto& s = the();
    const std::lock_guard<std::mutex> l (s.lock);
    claim = addClaim (s, std::move (c));
}

OwnRequests::~OwnRequests()
{
    if (connection == nullptr)
        return;

    const auto until = XNextRequest (connection);
    const auto lastId = takeAnId (connection);
    changeClaim (claim, [this, until, lastId] (Claim& c)
    {
        c.requestsUntil = until;

        // A connection that ran out of ids gets them anew from the server, in
        // no order: then nothing is known of what was made meanwhile.
        if (lastId > firstId)
        {
            c.resources = true;
            c.resourcesFrom = firstId;
            c.resourcesUntil = lastId;
        }

        c.expires = Clock::now() + claimsOutlive;
    });
}

//==============================================================================
EmbeddedWindow::EmbeddedWindow (Connection* display, unsigned long window) : connection (display), claim (0)
{
    watch (display);

    Claim c;
    c.display = display;
    c.windows.push_back (window);

    auto& s = the();
    const std::lock_guard<std::mutex> l (s.lock);
    claim = addClaim (s, std::move (c));
}

EmbeddedWindow::~EmbeddedWindow()
{
    letGo();
    changeClaim (claim, [] (Claim& c) { c.expires = Clock::now() + claimsOutlive; });
}

void EmbeddedWindow::addWindow (unsigned long window)
{
    changeClaim (claim, [window] (Claim& c)
    {
        if (std::find (c.windows.begin(), c.windows.end(), window) == c.windows.end())
            c.windows.push_back (window);
    });
}

void EmbeddedWindow::lostAt (unsigned long serial)
{
    changeClaim (claim, [serial] (Claim& c) { markLost (c, serial); });
}

void EmbeddedWindow::letGo()
{
    const auto until = XNextRequest (connection);
    changeClaim (claim, [until] (Claim& c)
    {
        if (c.lost && ! c.letGo)
            c.lostUntil = until;

        c.letGo = true;
    });
}

} // namespace kit::xerrors
