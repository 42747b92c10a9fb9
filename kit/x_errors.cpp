#include "kit/x_errors.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xlibint.h>   // Xlib's hooks per connection, and min/max macros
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

    /// Who may hear an error: whoever is in front (the host's), our toolkits'
    /// error traps only (ours), or nobody at all.
    enum class Hearers { anyone, ourToolkits, noOne };

    struct OwnConnection
    {
        Display* display;
        unsigned long base, mask;   // the range its resource ids come from
    };

    /// Requests [from, until).
    struct Serials
    {
        unsigned long from, until;
    };

    template <typename Value>
    bool contains (const std::vector<Value>& values, Value v)
    {
        return std::find (values.begin(), values.end(), v) != values.end();
    }

    /// A resource freed by a request up to freedBy.
    struct Freed
    {
        unsigned long id, freedBy;
    };

    struct Claim
    {
        unsigned long long id = 0;
        Display* display = nullptr;

        // Windows of ours, and what our toolkit made on them.
        std::vector<unsigned long> windows, madeInside;
        std::vector<Freed> freedInside;

        // An OwnRequests scope: the requests its thread sent while it was
        // open, where Xlib says which thread sent what (otherwise every
        // request in [requestsFrom, requestsUntil)), and the resources that
        // thread took ids for meanwhile.
        bool requests = false, open = false;
        Hearers requestsHeardBy = Hearers::ourToolkits;
        std::thread::id thread;
        bool sentKnown = false;
        std::vector<Serials> sent;
        unsigned long requestsFrom = 0, requestsUntil = noSerial;
        std::vector<unsigned long> made, madeByOthers;

        // Ids between these two, but for those another thread took, are
        // also of the scope: a toolkit may take ids through XCB, which Xlib
        // does not see, from the same rising sequence.
        bool idRange = false;
        unsigned long firstId = 0, lastId = 0;

        // The host's window took ours along, after request lostAfter.
        bool lost = false, letGo = false;
        unsigned long lostAfter = 0, lostUntil = noSerial;

        Clock::time_point expires = Clock::time_point::max();

        bool sentIt (unsigned long serial) const
        {
            if (! sentKnown)
                return serial >= requestsFrom && serial < requestsUntil;

            return std::any_of (sent.begin(), sent.end(),
                                [serial] (const Serials& r) { return serial >= r.from && serial < r.until; });
        }

        bool isInside (unsigned long id) const
        {
            return contains (windows, id) || contains (madeInside, id);
        }

        bool namesOneInside (unsigned long id) const
        {
            return isInside (id)
                || std::any_of (freedInside.begin(), freedInside.end(), [id] (const Freed& f) { return f.id == id; });
        }

        bool madeIt (unsigned long id) const
        {
            return contains (made, id)
                || (idRange && id > firstId && id < lastId && ! contains (madeByOthers, id));
        }
    };

    using WireToEvent = Bool (*) (Display*, XEvent*, xEvent*);
    using WireToError = Bool (*) (Display*, XErrorEvent*, xError*);

    /// Follows the requests Xlib writes to a connection, as it writes them,
    /// and hands the first bytes of each on (enough for a resource made and
    /// the window or drawable it was made on).
    class RequestReader
    {
    public:
        template <typename Use>
        void read (const unsigned char* data, size_t length, Use&& use)
        {
            while (length > 0)
            {
                if (rest > 0)
                {
                    const auto n = (size_t) std::min<unsigned long long> (rest, length);
                    rest -= n;
                    data += n;
                    length -= n;
                    continue;
                }

                const auto wanted = total == 0 ? (have < 4 ? 4u : 8u)
                                               : (size_t) std::min<unsigned long long> (total, sizeof (head));
                const auto n = std::min (wanted - have, length);
                std::memcpy (head + have, data, n);
                have += n;
                data += n;
                length -= n;

                if (have < wanted)
                    continue;

                if (total == 0)
                {
                    // A length of 0 says a 32-bit length follows (BIG-REQUESTS).
                    if (const auto units = read16 (2); units != 0)
                        total = 4ull * units, big = false;
                    else if (have >= 8)
                        total = 4ull * std::max (read32 (4), 2u), big = true;

                    continue;
                }

                use (head[0], head[1], big ? head + 4 : head, have - (big ? 4 : 0));
                rest = total - have;
                total = 0;
                have = 0;
            }
        }

    private:
        unsigned char head[16] {};
        size_t have = 0;
        unsigned long long total = 0, rest = 0;
        bool big = false;

        // Xlib writes in the client's own byte order.
        unsigned read16 (size_t at) const { uint16_t v; std::memcpy (&v, head + at, 2); return v; }
        unsigned read32 (size_t at) const { uint32_t v; std::memcpy (&v, head + at, 4); return v; }
    };

    struct Taken
    {
        unsigned long id, by;
    };

    /// A connection we know of, where Xlib's conversion of each error and of
    /// DestroyNotify events passes through us first, and where we follow the
    /// requests it writes (what Xlib did there before is kept and still done).
    struct WatchedConnection
    {
        Display* display = nullptr;
        bool threadsKnown = false;   // Xlib's locks and ids of it pass through us
        WireToEvent destroyNotify = nullptr;
        std::array<WireToError, 256> errors {};
        int renderOpcode = 0, shmOpcode = 0;
        RequestReader requests;

        // Ids a thread of ours took while our toolkit worked on our windows
        // (an OwnMakings held, or an OwnRequests), with the last request
        // sent when it took them: its making, if any, is written by then.
        std::vector<Taken> takenByUs;
    };

    /// An OwnRequests scope open on a thread, and where it stands in its
    /// lock of the connection.
    struct OpenScope
    {
        Display* display;
        unsigned long long claim;
        std::thread::id thread;
        int depth = 0;
        unsigned long lockedAt = 0;
        bool interrupted = false;
        unsigned long interruptedAt = 0;
    };

    /// An OwnMakings held on a thread.
    struct MakingScope
    {
        Display* display;
        std::thread::id thread;
        int depth;
    };

    struct State
    {
        std::mutex lock;
        XErrorHandler host = nullptr;
        std::vector<XErrorHandler> toolkits;   // installed by our toolkits as they started, or their traps
        int starting = 0;
        std::vector<OwnConnection> connections;
        std::vector<Claim> claims;
        std::vector<WatchedConnection> watched;
        std::vector<Display*> followed;   // whose closing we hear of
        std::vector<OpenScope> scopes;
        std::vector<MakingScope> makings;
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

    /// Who may hear this error. On a connection only our code uses, all are
    /// ours; once an embedded window of ours there is lost, so is what says a
    /// resource is gone from then until we let go of it, since only our
    /// toolkit sends requests there. On a connection the host uses too,
    /// only errors about resources of ours, or about requests our thread
    /// sent while claimed, are ours: the host's own reach it in every phase.
    Hearers whoHears (const State& s, Display* display, const XErrorEvent& error)
    {
        auto hearers = Hearers::anyone;
        // The narrowest that applies holds.
        const auto fewerThan = [&hearers] (Hearers h) { hearers = std::max (hearers, h); };
        const auto named = namesAResource (error);
        bool ownConnection = false, lostHere = false;

        for (auto& claim : s.claims)
            lostHere = lostHere || (claim.display == display && claim.lost);

        for (auto& c : s.connections)
        {
            if (c.display == display)
                ownConnection = true;

            // A resource of our own connection named on another one (the
            // window an embedded window of ours was put in, say): once a
            // window of ours there is lost, that one went with it.
            else if (named && c.mask != 0 && (error.resourceid & ~c.mask) == c.base)
                fewerThan (lostHere ? Hearers::noOne : Hearers::ourToolkits);
        }

        if (ownConnection)
            fewerThan (Hearers::ourToolkits);

        for (auto& claim : s.claims)
        {
            if (claim.display != display)
                continue;

            const auto afterTheLoss = claim.lost && error.serial > claim.lostAfter;

            if (named && claim.namesOneInside (error.resourceid))
                fewerThan (afterTheLoss ? Hearers::noOne : Hearers::ourToolkits);

            if (ownConnection && afterTheLoss && error.serial < claim.lostUntil && saysAResourceIsGone (error))
                fewerThan (Hearers::noOne);

            if (claim.requests && claim.sentIt (error.serial))
                fewerThan (claim.requestsHeardBy);

            if (claim.requests && named && claim.madeIt (error.resourceid))
                fewerThan (Hearers::ourToolkits);
        }

        return hearers;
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

    int route (Display*, XErrorEvent*);

    /// The handler in front now. Xlib reads it without a lock too, as it
    /// calls it.
    XErrorHandler handlerInFront()
    {
        return __atomic_load_n (&_XErrorFunction, __ATOMIC_ACQUIRE);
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
            if (claim.display == display && contains (claim.windows, window))
                markLost (claim, serial);

        return keep;
    }

    void noteSentSoFar (Display*);

    /// Runs for each error as Xlib reads it, before the process's handler,
    /// whichever that is: a host (or another library) may have put its own
    /// in front of ours since, and GDK puts its own in front for the length
    /// of each of its error traps, which ends the process on an error outside
    /// the trap. What is ours goes no further than our toolkits' traps.
    Bool convertError (Display* display, XErrorEvent* error, xError* wire)
    {
        WireToError previous = nullptr;
        bool drop = false;

        // Read on the thread that holds the connection's lock, which may
        // have sent that request in it.
        noteSentSoFar (display);

        {
            auto& s = the();
            const std::lock_guard<std::mutex> l (s.lock);

            if (auto* w = findWatched (s, display))
                previous = w->errors[wire->errorCode];

            switch (whoHears (s, display, *error))
            {
                case Hearers::anyone:
                    break;

                case Hearers::ourToolkits:
                {
                    const auto front = handlerInFront();
                    drop = front != route && ! contains (s.toolkits, front);
                    break;
                }

                case Hearers::noOne:
                    drop = true;
                    break;
            }
        }

        const auto keep = (previous != nullptr ? previous : _XDefaultWireError) (display, error, wire);
        return keep && ! drop;
    }

    //==============================================================================
    // Which thread sent which request, and took which id: Xlib locks a
    // connection around each request it makes and takes each id through the
    // connection's allocator. Every connection has the same functions there.
    using LockFunction = void (*) (Display*);
    using AllocateId = XID (*) (Display*);
    using AllocateIds = void (*) (Display*, XID*, int);

    std::atomic<LockFunction> xlibLock { nullptr }, xlibUnlock { nullptr };
    std::atomic<AllocateId> xlibAllocateId { nullptr };
    std::atomic<AllocateIds> xlibAllocateIds { nullptr };

    std::atomic<int> scopesOpen { 0 }, makingsOpen { 0 };

    /// Under the lock: what the thread of each OwnRequests scope open on this
    /// connection sent since it last locked it, up to now or up to the
    /// moment another thread took the lock meanwhile (Xlib lets it go while
    /// it waits for a reply or an event, without our knowing).
    void noteSentSoFar (State& s, Display* display, std::thread::id self)
    {
        for (auto& scope : s.scopes)
        {
            if (scope.display != display || scope.thread != self || scope.depth == 0)
                continue;

            const auto until = scope.interrupted ? scope.interruptedAt : display->request;

            if (until != scope.lockedAt)
            {
                for (auto& c : s.claims)
                {
                    if (c.id != scope.claim)
                        continue;

                    if (! c.sent.empty() && c.sent.back().until == scope.lockedAt + 1)
                        c.sent.back().until = until + 1;
                    else
                        c.sent.push_back ({ scope.lockedAt + 1, until + 1 });
                }
            }

            scope.lockedAt = display->request;
            scope.interrupted = false;
        }
    }

    void noteSentSoFar (Display* display)
    {
        if (scopesOpen.load() == 0)
            return;

        auto& s = the();
        const std::lock_guard<std::mutex> l (s.lock);
        noteSentSoFar (s, display, std::this_thread::get_id());
    }

    void lockConnection (Display* display)
    {
        xlibLock.load (std::memory_order_relaxed) (display);

        if (scopesOpen.load() == 0)
            return;

        auto& s = the();
        const std::lock_guard<std::mutex> l (s.lock);
        const auto self = std::this_thread::get_id();

        for (auto& scope : s.scopes)
        {
            if (scope.display != display)
                continue;

            if (scope.thread == self)
            {
                if (scope.depth++ == 0)
                {
                    scope.lockedAt = display->request;
                    scope.interrupted = false;
                }
            }
            else if (scope.depth > 0 && ! scope.interrupted)
            {
                scope.interrupted = true;
                scope.interruptedAt = display->request;
            }
        }
    }

    void unlockConnection (Display* display)
    {
        if (scopesOpen.load() != 0)
        {
            auto& s = the();
            const std::lock_guard<std::mutex> l (s.lock);
            const auto self = std::this_thread::get_id();
            noteSentSoFar (s, display, self);

            for (auto& scope : s.scopes)
                if (scope.display == display && scope.thread == self && scope.depth > 0)
                    --scope.depth;
        }

        xlibUnlock.load (std::memory_order_relaxed) (display);
    }

    void noteMade (Display* display, const XID* ids, int count)
    {
        if (scopesOpen.load() == 0 && makingsOpen.load() == 0)
            return;

        auto& s = the();
        const std::lock_guard<std::mutex> l (s.lock);
        const auto self = std::this_thread::get_id();
        bool ours = false;

        for (auto& c : s.claims)
        {
            if (! c.open || c.display != display)
                continue;

            auto& into = c.thread == self ? c.made : c.madeByOthers;
            into.insert (into.end(), ids, ids + count);
            ours = ours || c.thread == self;
        }

        for (auto& m : s.makings)
            ours = ours || (m.display == display && m.thread == self && m.depth > 0);

        if (ours)
            if (auto* w = findWatched (s, display))
                for (int i = 0; i < count; ++i)
                    w->takenByUs.push_back ({ ids[i], display->request });
    }

    XID allocateId (Display* display)
    {
        const auto id = xlibAllocateId.load (std::memory_order_relaxed) (display);
        noteMade (display, &id, 1);
        return id;
    }

    void allocateIds (Display* display, XID* ids, int count)
    {
        xlibAllocateIds.load (std::memory_order_relaxed) (display, ids, count);
        noteMade (display, ids, count);
    }

    /// Puts our functions in place of the usual ones; false where a
    /// connection has others (or none: a process without Xlib's threads).
    template <typename Function>
    bool replace (Function& slot, std::atomic<Function>& usual, Function ours)
    {
        if (slot == nullptr)
            return false;

        if (slot == ours)
            return true;

        Function expected = nullptr;

        if (! usual.compare_exchange_strong (expected, slot) && expected != slot)
            return false;

        slot = ours;
        return true;
    }

    bool followThreads (Display* display)
    {
        LockDisplay (display);

        auto* locks = display->lock_fns;
        bool known = locks != nullptr
                  && locks->lock_display != nullptr && locks->unlock_display != nullptr
                  && display->resource_alloc != nullptr && display->idlist_alloc != nullptr;

        if (known)
        {
            // All or none.
            const auto lock = locks->lock_display, unlock = locks->unlock_display;
            const auto id = display->resource_alloc;
            const auto ids = display->idlist_alloc;

            known = replace (locks->lock_display, xlibLock, lockConnection)
                 && replace (locks->unlock_display, xlibUnlock, unlockConnection)
                 && replace (display->resource_alloc, xlibAllocateId, allocateId)
                 && replace (display->idlist_alloc, xlibAllocateIds, allocateIds);

            if (! known)
            {
                locks->lock_display = lock;
                locks->unlock_display = unlock;
                display->resource_alloc = id;
                display->idlist_alloc = ids;
            }
        }

        UnlockDisplay (display);
        return known;
    }

    /// What our toolkit makes on windows of ours (windows inside, pixmaps,
    /// graphics contexts, RENDER's pictures, which the server frees with
    /// their window, before the toolkit frees them; and the pixmaps cairo
    /// makes in shared memory on one of those pixmaps, which fail with them
    /// once the window is gone and are freed all the same), and what it
    /// frees of those: a freed one stays known until the last error its
    /// freeing may cause has been read.
    ///
    /// A window made inside ours is ours whoever made it, as errors naming
    /// our windows are. Anything else made there on a connection the host
    /// shares with us is ours only if a thread of ours took its id while our
    /// toolkit worked for us: a host may make its own pixmaps, graphics
    /// contexts or pictures on our windows, and the errors about them are
    /// its own. Where Xlib does not say who took which id, all count.
    void beforeFlush (Display* display, XExtCodes*, const char* data, long length)
    {
        if (length <= 0)
            return;

        auto& s = the();
        const std::lock_guard<std::mutex> l (s.lock);
        auto* w = findWatched (s, display);

        if (w == nullptr)
            return;

        const auto render = w->renderOpcode, shm = w->shmOpcode;
        const auto read = display->last_request_read, lastSent = display->request;
        const bool everyMakingOurs = ! w->threadsKnown
            || std::any_of (s.connections.begin(), s.connections.end(), [display] (const OwnConnection& c) { return c.display == display; });

        for (auto& c : s.claims)
            if (c.display == display)
                std::erase_if (c.freedInside, [read] (const Freed& f) { return f.freedBy <= read; });

        w->requests.read (reinterpret_cast<const unsigned char*> (data), (size_t) length,
                          [&s, w, display, render, shm, lastSent, everyMakingOurs] (int major, int minor, const unsigned char* fields, size_t size)
        {
            const bool rendered = render != 0 && major == render;
            const bool makes = major == X_CreateWindow || major == X_CreatePixmap || major == X_CreateGC
                            || (rendered && minor == 4)     // CreatePicture
                            || (shm != 0 && major == shm && minor == 5);    // MIT-SHM's CreatePixmap
            const bool frees = major == X_DestroyWindow || major == X_FreePixmap || major == X_FreeGC
                            || (rendered && minor == 7);    // FreePicture

            if ((! makes && ! frees) || size < (makes ? 12u : 8u))
                return;

            uint32_t id = 0, on = 0;
            std::memcpy (&id, fields + 4, 4);

            if (makes)
                std::memcpy (&on, fields + 8, 4);

            const auto madeByUs = [&]
            {
                return major == X_CreateWindow || everyMakingOurs
                    || std::any_of (w->takenByUs.begin(), w->takenByUs.end(), [id] (const Taken& t) { return t.id == id; })
                    || std::any_of (s.claims.begin(), s.claims.end(),
                                    [display, id] (const Claim& c) { return c.display == display && c.requests && c.madeIt (id); });
            };

            for (auto& c : s.claims)
            {
                if (c.display != display)
                    continue;

                if (frees && contains (c.madeInside, (unsigned long) id))
                {
                    std::erase (c.madeInside, (unsigned long) id);
                    c.freedInside.push_back ({ id, lastSent });
                }

                // Not claimed as windows of ours: GDK destroys its own
                // inside ones as it likes, which loses nothing.
                if (makes && ! c.letGo && c.isInside (on) && ! contains (c.madeInside, (unsigned long) id) && madeByUs())
                    c.madeInside.push_back (id);
            }
        });

        // What was taken up to here has had its making written.
        std::erase_if (w->takenByUs, [lastSent] (const Taken& t) { return t.by <= lastSent; });
    }

    int forgetClosing (Display*, XExtCodes*);

    /// Forgets what we know of a connection as Xlib closes it, after the last
    /// errors it read: another connection may get its address later.
    void forgetAtClose (Display* display)
    {
        {
            auto& s = the();
            const std::lock_guard<std::mutex> l (s.lock);

            if (contains (s.followed, display))
                return;

            s.followed.push_back (display);
        }

        if (auto* codes = XAddExtension (display))
            XESetCloseDisplay (display, codes->extension, forgetClosing);
    }

    /// Puts our conversions and our reader in Xlib's tables of a connection,
    /// once.
    void watch (Display* display)
    {
        {
            auto& s = the();
            const std::lock_guard<std::mutex> l (s.lock);

            if (findWatched (s, display) != nullptr)
                return;

            s.watched.emplace_back().display = display;
        }

        // Xlib takes the connection's lock to change its tables, and our
        // conversions take ours inside it: ours is not held here.
        int render = 0, shm = 0, firstEvent = 0, firstError = 0;

        if (! XQueryExtension (display, "RENDER", &render, &firstEvent, &firstError))
            render = 0;

        if (! XQueryExtension (display, "MIT-SHM", &shm, &firstEvent, &firstError))
            shm = 0;

        const auto threadsKnown = followThreads (display);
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
                w->renderOpcode = render;
                w->shmOpcode = shm;
                w->threadsKnown = threadsKnown;
            }
        }

        // From a request's start on: Xlib's buffer holds whole requests
        // while the connection is locked to change this.
        if (auto* codes = XAddExtension (display))
            XESetBeforeFlush (display, codes->extension, beforeFlush);

        forgetAtClose (display);
    }

    /// The error the host's handler is hearing from us on this thread.
    struct Handed
    {
        Display* display = nullptr;
        unsigned long serial = 0;
        XID resource = 0;
        int code = 0, request = 0, minor = 0;

        static Handed of (Display* d, const XErrorEvent& e)
        {
            return { d, e.serial, e.resourceid, e.error_code, e.request_code, e.minor_code };
        }

        bool is (Display* d, const XErrorEvent& e) const
        {
            return display == d && serial == e.serial && resource == e.resourceid
                && code == e.error_code && request == e.request_code && minor == e.minor_code;
        }
    };

    thread_local Handed handedToHost;

    int route (Display* display, XErrorEvent* error)
    {
        if (display == nullptr || error == nullptr)
            return 0;

        // A host's handler that hands errors on to the one it found (ours)
        // must not loop. That is known by the error itself, not by a mark
        // set for the length of the call: a handler that never returns (one
        // that jumps out) would leave the mark set for good.
        if (handedToHost.is (display, *error))
            return 0;

        XErrorHandler host = nullptr;

        {
            auto& s = the();
            const std::lock_guard<std::mutex> l (s.lock);

            if (whoHears (s, display, *error) != Hearers::anyone)
                return 0;

            host = s.host;
        }

        if (host == nullptr || host == route)
            return 0;

        handedToHost = Handed::of (display, *error);
        host (display, error);
        handedToHost = {};
        return 0;
    }

    /// Puts ours in front and says what was there.
    XErrorHandler putInFront()
    {
        return XSetErrorHandler (route);
    }

    void adoptAsHosts (State& s, XErrorHandler found)
    {
        if (found != nullptr && found != route && ! contains (s.toolkits, found))
            s.host = found;
    }

    int forgetClosing (Display* display, XExtCodes*)
    {
        auto& s = the();
        const std::lock_guard<std::mutex> l (s.lock);

        std::erase_if (s.connections, [display] (const OwnConnection& c) { return c.display == display; });
        std::erase_if (s.claims, [display] (const Claim& c) { return c.display == display; });
        std::erase_if (s.watched, [display] (const WatchedConnection& w) { return w.display == display; });
        std::erase (s.followed, display);
        return 0;
    }

    /// Under the lock: drops claims past their time, adds a new one.
    unsigned long long addClaim (State& s, Claim claim)
    {
        const auto now = Clock::now();
        std::erase_if (s.claims, [now] (const Claim& c) { return c.expires < now; });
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

    void addWindowsInside (Display* display, Window window, std::vector<unsigned long>& into)
    {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;

        if (XQueryTree (display, window, &root, &parent, &children, &count) == 0)
            return;

        for (unsigned i = 0; i < count; ++i)
        {
            into.push_back (children[i]);
            addWindowsInside (display, children[i], into);
        }

        if (children != nullptr)
            XFree (children);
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

    // Unchanged, it stays as it is: no moment with another in front.
    if (handlerInFront() != route)
        adoptAsHosts (s, putInFront());
}

void addToolkitTrap (void (*handler)())
{
    auto& s = the();
    const std::lock_guard<std::mutex> l (s.lock);
    const auto trap = reinterpret_cast<XErrorHandler> (handler);

    if (trap != nullptr && ! contains (s.toolkits, trap))
        s.toolkits.push_back (trap);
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

        // Xlib's display record keeps the base and mask of its resource ids.
        s.connections.push_back ({ display, display->resource_base, display->resource_mask });
    }

    watch (display);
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
OwnRequests::OwnRequests (Connection* display, Heard heard) : connection (display), claim (0)
{
    if (display == nullptr)
        return;

    watch (display);

    // An id taken for nothing marks where the ids made from here on start.
    const auto firstId = takeAnId (display);

    Claim c;
    c.display = display;
    c.requests = true;
    c.open = true;
    c.requestsHeardBy = heard == Heard::byNoOne ? Hearers::noOne : Hearers::ourToolkits;
    c.thread = std::this_thread::get_id();
    c.requestsFrom = XNextRequest (display);
    c.firstId = firstId;

    {
        auto& s = the();
        const std::lock_guard<std::mutex> l (s.lock);

        if (auto* w = findWatched (s, display))
            c.sentKnown = w->threadsKnown;

        claim = addClaim (s, std::move (c));
        s.scopes.push_back ({ display, claim, std::this_thread::get_id() });
    }

    ++scopesOpen;
}

OwnRequests::~OwnRequests()
{
    if (connection == nullptr)
        return;

    {
        auto& s = the();
        const std::lock_guard<std::mutex> l (s.lock);
        std::erase_if (s.scopes, [this] (const OpenScope& o) { return o.claim == claim; });
    }

    --scopesOpen;

    const auto until = XNextRequest (connection);
    const auto lastId = takeAnId (connection);

    changeClaim (claim, [until, lastId] (Claim& c)
    {
        c.open = false;
        c.requestsUntil = until;

        // A connection that ran out of ids gets them anew from the server, in
        // no order: then only the ids Xlib handed out meanwhile are known.
        if (lastId > c.firstId)
        {
            c.idRange = true;
            c.lastId = lastId;
        }

        c.expires = Clock::now() + claimsOutlive;
    });
}

//==============================================================================
OwnMakings::OwnMakings (Connection* display) : connection (display)
{
    if (display == nullptr)
        return;

    watch (display);

    auto& s = the();
    const std::lock_guard<std::mutex> l (s.lock);
    const auto self = std::this_thread::get_id();

    for (auto& m : s.makings)
    {
        if (m.display == display && m.thread == self)
        {
            ++m.depth;
            return;
        }
    }

    s.makings.push_back ({ display, self, 1 });
    ++makingsOpen;
}

OwnMakings::~OwnMakings()
{
    if (connection == nullptr)
        return;

    auto& s = the();
    const std::lock_guard<std::mutex> l (s.lock);
    const auto self = std::this_thread::get_id();

    for (auto& m : s.makings)
        if (m.display == connection && m.thread == self)
            --m.depth;

    const auto before = s.makings.size();
    std::erase_if (s.makings, [] (const MakingScope& m) { return m.depth <= 0; });
    makingsOpen -= (int) (before - s.makings.size());
}

//==============================================================================
EmbeddedWindow::EmbeddedWindow (Connection* display, unsigned long window) : connection (display), claim (0)
{
    watch (display);

    Claim c;
    c.display = display;
    c.windows.push_back (window);

    {
        auto& s = the();
        const std::lock_guard<std::mutex> l (s.lock);
        claim = addClaim (s, std::move (c));
    }

    // The windows our toolkit made inside it before; those it makes later
    // are read from its requests.
    std::vector<unsigned long> inside;
    addWindowsInside (display, window, inside);
    changeClaim (claim, [&inside] (Claim& c) { c.madeInside.insert (c.madeInside.end(), inside.begin(), inside.end()); });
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
        if (! contains (c.windows, window))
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
