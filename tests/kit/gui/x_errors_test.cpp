// What the host's window takes along when it goes first: an embedded window
// of ours and the windows inside it, while our toolkit still sends requests
// to them. The errors those requests cause must reach no handler at all, not
// the host's and not a toolkit's error trap that stands in front of ours
// (GDK's ends the process on an error outside its trap), even when they are
// read in the same pass as the DestroyNotify and before any toolkit handled
// it. Errors about anything else still reach whoever is in front.

#include "kit/x_errors.h"

#include <gtest/gtest.h>

// After gtest: X11's headers define macros (None, Bool...) that clash with it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>   // to send MIT-SHM's request as cairo's library does
#include <X11/extensions/shmproto.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrender.h>
#undef min
#undef max

#include <sys/ipc.h>
#include <sys/shm.h>

#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
    struct Heard
    {
        Display* display;
        unsigned long serial;
        int code, request;
    };

    std::mutex heardLock;
    std::vector<Heard> heardByHost, heardByTrap;

    void record (std::vector<Heard>& into, Display* d, XErrorEvent* e)
    {
        const std::lock_guard<std::mutex> l (heardLock);
        into.push_back ({ d, e->serial, e->error_code, e->request_code });
    }

    int hostHandler (Display* d, XErrorEvent* e) { record (heardByHost, d, e); return 0; }

    // Stands for a toolkit's error trap, whose handler is in front of ours
    // while the trap is pushed.
    int trapHandler (Display* d, XErrorEvent* e) { record (heardByTrap, d, e); return 0; }

    void allowTrap() { kit::xerrors::addToolkitTrap (reinterpret_cast<void (*)()> (trapHandler)); }

    bool hasDisplay()
    {
        const char* name = std::getenv ("DISPLAY");
        return name != nullptr && *name != 0;
    }

    std::vector<Heard> takeHeard (std::vector<Heard>& from)
    {
        const std::lock_guard<std::mutex> l (heardLock);
        auto h = std::move (from);
        from.clear();
        return h;
    }

    /// The host's connection, with its handler in place and nothing heard yet.
    Display* openAsHost()
    {
        takeHeard (heardByHost);
        takeHeard (heardByTrap);
        auto* host = XOpenDisplay (nullptr);
        XSetErrorHandler (hostHandler);
        return host;
    }

    std::string describe (const std::vector<Heard>& heard)
    {
        std::string s;

        for (auto& h : heard)
            s += " [serial " + std::to_string (h.serial) + ", error " + std::to_string (h.code)
                   + ", request " + std::to_string (h.request) + "]";

        return s;
    }

    /// A window id that names nothing on the server, from the connection's own range.
    Window goneWindow (Display* d)
    {
        const auto w = XCreateSimpleWindow (d, DefaultRootWindow (d), 0, 0, 4, 4, 0, 0, 0);
        XDestroyWindow (d, w);
        XSync (d, False);
        return w;
    }

    /// A pixmap in shared memory made on `on`, as cairo makes the images it
    /// draws a window with; 0 where the server has no MIT-SHM. (Xlib's request
    /// macros name the connection `dpy`.)
    Pixmap makeSharedMemoryPixmap (Display* dpy, Drawable on)
    {
        int opcode = 0, firstEvent = 0, firstError = 0;

        if (! XQueryExtension (dpy, "MIT-SHM", &opcode, &firstEvent, &firstError))
            return 0;

        LockDisplay (dpy);
        xShmCreatePixmapReq* request = nullptr;
        GetReq (ShmCreatePixmap, request);
        request->reqType = (CARD8) opcode;
        request->shmReqType = X_ShmCreatePixmap;
        request->pid = XAllocID (dpy);
        request->drawable = on;
        request->width = request->height = 8;
        request->depth = (CARD8) DefaultDepth (dpy, DefaultScreen (dpy));
        request->shmseg = 0;   // never checked: the drawable is gone
        request->offset = 0;
        const Pixmap pixmap = request->pid;
        UnlockDisplay (dpy);
        SyncHandle();
        return pixmap;
    }

    /// What a toolkit of ours still sends to windows it does not know are gone,
    /// as it paints them (a frame of its own, where what it makes is ours).
    void drawOn (Display* d, Window plug, Window inside)
    {
        const kit::xerrors::OwnMakings painting (d);
        const unsigned char value = 1;
        XChangeProperty (d, plug, XA_WM_NAME, XA_STRING, 8, PropModeReplace, &value, 1);
        XMapWindow (d, inside);
        const auto pixmap = XCreatePixmap (d, inside, 8, 8, (unsigned) DefaultDepth (d, DefaultScreen (d)));

        // cairo draws through a shared-memory pixmap made on that one, which
        // fails with it, and frees it all the same.
        if (const auto shared = makeSharedMemoryPixmap (d, pixmap); shared != 0)
            XFreePixmap (d, shared);

        XFreePixmap (d, pixmap);
        XSync (d, False);
    }

    struct Case
    {
        const char* name;
        bool ownConnection;   // false: the host's connection, as in a GTK host
        bool trapInFront;
    };

    class LostEmbeddedWindow : public testing::TestWithParam<Case> {};
}

TEST_P (LostEmbeddedWindow, ItsErrorsReachNoHandlerAndOthersStillDo)
{
    if (! hasDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    const auto& c = GetParam();

    // The host, with its handler and its window.
    auto* host = openAsHost();
    ASSERT_NE (host, nullptr);
    const auto hostWindow = XCreateSimpleWindow (host, DefaultRootWindow (host), 0, 0, 200, 200, 0, 0, 0);
    XMapWindow (host, hostWindow);
    XSync (host, False);

    // Ours: a window in the host's, with one inside it.
    auto* ours = c.ownConnection ? XOpenDisplay (nullptr) : host;
    ASSERT_NE (ours, nullptr);

    if (c.ownConnection)
        kit::xerrors::addOwnConnection (ours);

    kit::xerrors::takeFront();

    const auto plug = XCreateSimpleWindow (ours, hostWindow, 0, 0, 100, 100, 0, 0, 0);
    XSelectInput (ours, plug, StructureNotifyMask);
    const auto inside = XCreateSimpleWindow (ours, plug, 0, 0, 50, 50, 0, 0, 0);
    XMapWindow (ours, plug);
    XSync (ours, False);

    auto claim = std::make_unique<kit::xerrors::EmbeddedWindow> (ours, plug);
    auto* expectedHearer = c.trapInFront ? &heardByTrap : &heardByHost;

    if (c.trapInFront)
    {
        allowTrap();
        XSetErrorHandler (trapHandler);
    }

    // Before the loss, errors about other things reach whoever is in front:
    // on the host's connection always, and on ours when a trap waits for them.
    XMapWindow (host, goneWindow (host));
    XSync (host, False);
    EXPECT_EQ (takeHeard (*expectedHearer).size(), 1u);

    if (c.trapInFront)
    {
        XMapWindow (ours, goneWindow (ours));
        XSync (ours, False);
        EXPECT_EQ (takeHeard (heardByTrap).size(), 1u) << "a toolkit's trap must still hear its errors";
    }

    // The host's window goes first and takes ours along; our toolkit, which
    // has not handled the DestroyNotify yet, still draws there.
    XDestroyWindow (host, hostWindow);
    XSync (host, False);
    drawOn (ours, plug, inside);

    const auto hostHeard = takeHeard (heardByHost), trapHeard = takeHeard (heardByTrap);
    EXPECT_TRUE (hostHeard.empty()) << "the host's handler heard" << describe (hostHeard);
    EXPECT_TRUE (trapHeard.empty()) << "the trap's handler heard" << describe (trapHeard);

    // Between the loss and our letting go, the host's own errors on its own
    // resources reach whoever is in front, also on a connection it shares with us.
    XMapWindow (host, goneWindow (host));
    XSync (host, False);
    EXPECT_EQ (takeHeard (*expectedHearer).size(), 1u) << "between the loss and the let-go";

    // Once nothing of ours uses them, the host's own errors reach it again.
    claim->letGo();
    XMapWindow (host, goneWindow (host));
    XSync (host, False);
    EXPECT_EQ (takeHeard (*expectedHearer).size(), 1u);

    claim.reset();
    XSetErrorHandler (hostHandler);

    if (c.ownConnection)
        XCloseDisplay (ours);

    XCloseDisplay (host);
}

INSTANTIATE_TEST_SUITE_P (Connections, LostEmbeddedWindow,
                          testing::Values (Case { "OwnConnection",               true,  false },
                                           Case { "OwnConnectionUnderATrap",     true,  true },
                                           Case { "HostsConnection",             false, false },
                                           Case { "HostsConnectionUnderATrap",   false, true }),
                          [] (const testing::TestParamInfo<Case>& info) { return std::string (info.param.name); });

// A host may find our windows (with XQueryTree) and make pixmaps, graphics
// contexts, pictures or shared-memory pixmaps of its own on them, on the
// connection it shares with us (GDK's, in a GTK host). Those are its own, and
// so are the errors about them: freeing one twice, or one whose making failed
// since the host's window took ours along. The same made by our toolkit as it
// paints (an OwnMakings held) stay ours and reach no handler of the host's.
namespace
{
    enum class Making { pixmap, graphicsContext, picture, sharedMemoryPixmap };

    enum class Phase
    {
        windowThere,      // made and freed while our window is there
        freedAfterLoss,   // made while it is there, freed once it is gone
        madeAfterLoss     // made and freed once it is gone
    };

    struct MakingCase
    {
        const char* name;
        Making making;
        Phase phase;
    };

    /// A shared-memory segment the server attached, for the pixmaps made in it.
    struct SharedSegment
    {
        XShmSegmentInfo info {};
        Display* display = nullptr;

        explicit SharedSegment (Display* d)
        {
            int major = 0, minor = 0;
            Bool pixmaps = False;

            if (! XShmQueryVersion (d, &major, &minor, &pixmaps) || ! pixmaps)
                return;

            info.shmid = shmget (IPC_PRIVATE, 8 * 8 * 4, IPC_CREAT | 0600);

            if (info.shmid < 0)
                return;

            info.shmaddr = static_cast<char*> (shmat (info.shmid, nullptr, 0));
            shmctl (info.shmid, IPC_RMID, nullptr);

            if (info.shmaddr == reinterpret_cast<char*> (-1))
            {
                info.shmaddr = nullptr;
                return;
            }

            info.readOnly = False;

            if (XShmAttach (d, &info))
                display = d;

            XSync (d, False);
        }

        ~SharedSegment()
        {
            if (display != nullptr)
            {
                XShmDetach (display, &info);
                XSync (display, False);
            }

            if (info.shmaddr != nullptr)
                shmdt (info.shmaddr);
        }

        bool usable() const { return display != nullptr; }
    };

    /// Makes the thing on `on`, as a host or cairo would.
    XID make (Display* d, Making making, Drawable on, SharedSegment& segment)
    {
        const auto depth = (unsigned) DefaultDepth (d, DefaultScreen (d));

        switch (making)
        {
            case Making::pixmap:
                return XCreatePixmap (d, on, 8, 8, depth);

            case Making::graphicsContext:
            {
                auto* gc = XCreateGC (d, on, 0, nullptr);
                const auto id = XGContextFromGC (gc);
                XFree (gc);   // the client's record only: the server's GC is freed by id below
                return id;
            }

            case Making::picture:
                return XRenderCreatePicture (d, on, XRenderFindVisualFormat (d, DefaultVisual (d, DefaultScreen (d))), 0, nullptr);

            case Making::sharedMemoryPixmap:
                return XShmCreatePixmap (d, on, segment.info.shmaddr, &segment.info, 8, 8, depth);
        }

        return 0;
    }

    /// FreeGC by id, as the GC's client record is gone. (Xlib's request
    /// macros name the connection `dpy`.)
    void freeGraphicsContext (Display* dpy, XID id)
    {
        LockDisplay (dpy);
        xResourceReq* request = nullptr;
        GetResReq (FreeGC, id, request);
        UnlockDisplay (dpy);
        SyncHandle();
    }

    void freeIt (Display* d, Making making, XID id)
    {
        switch (making)
        {
            case Making::pixmap:
            case Making::sharedMemoryPixmap:  XFreePixmap (d, id); break;
            case Making::graphicsContext:     freeGraphicsContext (d, id); break;
            case Making::picture:             XRenderFreePicture (d, id); break;
        }
    }

    class MakingsOnOurWindows : public testing::TestWithParam<MakingCase> {};
}

TEST_P (MakingsOnOurWindows, AreTheHostsUnlessOurToolkitMadeThem)
{
    if (! hasDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    const auto& c = GetParam();

    enum class Maker { host, ourToolkit, hostThreadWhileWePaint };

    for (const auto maker : { Maker::host, Maker::ourToolkit, Maker::hostThreadWhileWePaint })
    {
        SCOPED_TRACE (maker == Maker::host ? "made by the host"
                      : maker == Maker::ourToolkit ? "made by our toolkit as it paints"
                                                   : "made by another thread of the host's while our toolkit paints");
        const bool ours = maker == Maker::ourToolkit;

        // The host, with its handler and its window, and ours in it on the
        // same connection, as in a GTK host.
        auto* host = openAsHost();
        ASSERT_NE (host, nullptr);
        std::optional<SharedSegment> segment;
        segment.emplace (host);

        if (c.making == Making::sharedMemoryPixmap && ! segment->usable())
        {
            segment.reset();
            XCloseDisplay (host);
            GTEST_SKIP() << "the server makes no shared-memory pixmaps";
        }

        const auto hostWindow = XCreateSimpleWindow (host, DefaultRootWindow (host), 0, 0, 200, 200, 0, 0, 0);
        XMapWindow (host, hostWindow);
        const auto plug = XCreateSimpleWindow (host, hostWindow, 0, 0, 100, 100, 0, 0, 0);
        XSelectInput (host, plug, StructureNotifyMask);
        const auto inside = XCreateSimpleWindow (host, plug, 0, 0, 50, 50, 0, 0, 0);
        XMapWindow (host, plug);
        XSync (host, False);

        kit::xerrors::takeFront();
        auto claim = std::make_unique<kit::xerrors::EmbeddedWindow> (host, plug);

        const auto loseOurWindow = [&]
        {
            XDestroyWindow (host, hostWindow);
            XSync (host, False);
        };

        if (c.phase == Phase::madeAfterLoss)
            loseOurWindow();

        XID made = 0;

        {
            std::optional<kit::xerrors::OwnMakings> painting;

            if (maker != Maker::host)
                painting.emplace (host);

            if (maker == Maker::hostThreadWhileWePaint)
                std::thread ([&] { made = make (host, c.making, inside, *segment); }).join();
            else
                made = make (host, c.making, inside, *segment);

            XSync (host, False);   // a making that fails names our window: ours either way
        }

        EXPECT_TRUE (takeHeard (heardByHost).empty()) << "the making itself";

        if (c.phase == Phase::freedAfterLoss)
            loseOurWindow();

        // Freed twice, in one go: the second always fails, and so does the
        // first where the making did, or the server freed it with the window.
        const auto firstFree = XNextRequest (host);
        freeIt (host, c.making, made);
        const auto secondFree = XNextRequest (host);
        freeIt (host, c.making, made);
        XSync (host, False);

        const auto heard = takeHeard (heardByHost);

        if (ours)
        {
            EXPECT_TRUE (heard.empty()) << "the host's handler heard" << describe (heard);
        }
        else
        {
            bool heardSecond = false, heardOthers = false;

            for (auto& h : heard)
            {
                heardSecond = heardSecond || h.serial == secondFree;
                heardOthers = heardOthers || (h.serial != firstFree && h.serial != secondFree);
            }

            EXPECT_TRUE (heardSecond && ! heardOthers) << "the host's handler heard" << describe (heard)
                                                       << ", not the error of request " << secondFree;
        }

        claim.reset();
        segment.reset();
        XCloseDisplay (host);
    }
}

INSTANTIATE_TEST_SUITE_P (Kinds, MakingsOnOurWindows,
                          testing::Values (MakingCase { "PixmapWhileThere",                Making::pixmap,             Phase::windowThere },
                                           MakingCase { "PixmapFreedAfterLoss",            Making::pixmap,             Phase::freedAfterLoss },
                                           MakingCase { "PixmapMadeAfterLoss",             Making::pixmap,             Phase::madeAfterLoss },
                                           MakingCase { "GraphicsContextWhileThere",       Making::graphicsContext,    Phase::windowThere },
                                           MakingCase { "GraphicsContextFreedAfterLoss",   Making::graphicsContext,    Phase::freedAfterLoss },
                                           MakingCase { "GraphicsContextMadeAfterLoss",    Making::graphicsContext,    Phase::madeAfterLoss },
                                           MakingCase { "PictureWhileThere",               Making::picture,            Phase::windowThere },
                                           MakingCase { "PictureFreedAfterLoss",           Making::picture,            Phase::freedAfterLoss },
                                           MakingCase { "PictureMadeAfterLoss",            Making::picture,            Phase::madeAfterLoss },
                                           MakingCase { "SharedMemoryPixmapWhileThere",    Making::sharedMemoryPixmap, Phase::windowThere },
                                           MakingCase { "SharedMemoryPixmapFreedAfterLoss", Making::sharedMemoryPixmap, Phase::freedAfterLoss },
                                           MakingCase { "SharedMemoryPixmapMadeAfterLoss", Making::sharedMemoryPixmap, Phase::madeAfterLoss }),
                          [] (const testing::TestParamInfo<MakingCase>& info) { return std::string (info.param.name); });

// A toolkit of ours may make a window on a connection it shares with the
// host, let it go, and send a request about it from a later pass of the loop
// (GDK does so with a GL drawable that WebKit's one-time GL check made). What
// was made while our requests were claimed stays ours; what the host makes
// after stays the host's.
TEST (OwnRequests, WhatWasMadeMeanwhileStaysOursOnTheHostsConnection)
{
    if (! hasDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    auto* host = openAsHost();
    ASSERT_NE (host, nullptr);
    kit::xerrors::takeFront();

    Window ours = 0;

    {
        const kit::xerrors::OwnRequests making (host);
        ours = XCreateSimpleWindow (host, DefaultRootWindow (host), 0, 0, 4, 4, 0, 0, 0);
        XSync (host, False);
    }

    const auto hostsOwn = goneWindow (host);

    XDestroyWindow (host, ours);
    XMapWindow (host, ours);      // ours: what was made in the claim
    XMapWindow (host, hostsOwn);  // the host's: made after it
    XSync (host, False);

    const auto heard = takeHeard (heardByHost);
    ASSERT_EQ (heard.size(), 1u) << describe (heard);
    EXPECT_EQ (heard[0].code, BadWindow);

    XCloseDisplay (host);
}

// Errors of ours (on a connection only our code uses, or of requests we sent
// on the host's while claimed) reach no handler that the host or another
// library put in front of ours after we went there; a toolkit's own error
// trap of ours still hears them.
namespace
{
    enum class InFront { ours, hostsAgain, toolkitsTrap };

    struct OursCase
    {
        const char* name;
        bool ownConnection;   // false: claimed requests on the host's connection
        InFront inFront;
    };

    class ErrorsOfOurs : public testing::TestWithParam<OursCase> {};
}

TEST_P (ErrorsOfOurs, ReachNoHandlerButOurToolkitsTraps)
{
    if (! hasDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    const auto& c = GetParam();
    auto* host = openAsHost();
    ASSERT_NE (host, nullptr);

    auto* ours = c.ownConnection ? XOpenDisplay (nullptr) : host;
    ASSERT_NE (ours, nullptr);

    if (c.ownConnection)
        kit::xerrors::addOwnConnection (ours);

    kit::xerrors::takeFront();

    if (c.inFront == InFront::hostsAgain)
        XSetErrorHandler (hostHandler);   // as a host may, after the editor opened

    if (c.inFront == InFront::toolkitsTrap)
    {
        allowTrap();
        XSetErrorHandler (trapHandler);
    }

    const auto gone = goneWindow (ours);

    {
        std::optional<kit::xerrors::OwnRequests> claim;

        if (! c.ownConnection)
            claim.emplace (ours);

        XMapWindow (ours, gone);
        XSync (ours, False);
    }

    const auto hostHeard = takeHeard (heardByHost), trapHeard = takeHeard (heardByTrap);
    EXPECT_TRUE (hostHeard.empty()) << "the host's handler heard" << describe (hostHeard);
    EXPECT_EQ (trapHeard.size(), c.inFront == InFront::toolkitsTrap ? 1u : 0u) << describe (trapHeard);

    // The host's own errors on its own connection still reach it.
    XSetErrorHandler (hostHandler);
    XMapWindow (host, goneWindow (host));
    XSync (host, False);
    EXPECT_EQ (takeHeard (heardByHost).size(), 1u);

    if (c.ownConnection)
        XCloseDisplay (ours);

    XCloseDisplay (host);
}

INSTANTIATE_TEST_SUITE_P (WhoeverIsInFront, ErrorsOfOurs,
                          testing::Values (OursCase { "OwnConnectionOursInFront",         true,  InFront::ours },
                                           OursCase { "OwnConnectionHostsAgainInFront",   true,  InFront::hostsAgain },
                                           OursCase { "OwnConnectionUnderOurTrap",        true,  InFront::toolkitsTrap },
                                           OursCase { "ClaimedRequestsOursInFront",       false, InFront::ours },
                                           OursCase { "ClaimedRequestsHostsAgainInFront", false, InFront::hostsAgain },
                                           OursCase { "ClaimedRequestsUnderOurTrap",      false, InFront::toolkitsTrap }),
                          [] (const testing::TestParamInfo<OursCase>& info) { return std::string (info.param.name); });

// A host thread that uses the same connection as ours (Xlib's threads) while
// our requests are claimed keeps its errors: those of its own requests, and
// later ones about the windows it made meanwhile.
TEST (OwnRequests, AnotherThreadsRequestsAndWindowsStayItsOwn)
{
    if (! hasDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    auto* host = openAsHost();
    ASSERT_NE (host, nullptr);
    kit::xerrors::takeFront();

    constexpr int rounds = 200;
    std::set<unsigned long> hostsSerials;
    std::vector<Window> hostsWindows;

    {
        const kit::xerrors::OwnRequests claim (host);

        std::thread hostThread ([&]
        {
            for (int i = 0; i < rounds; ++i)
            {
                const auto w = XCreateSimpleWindow (host, DefaultRootWindow (host), 0, 0, 4, 4, 0, 0, 0);
                hostsWindows.push_back (w);
                XDestroyWindow (host, w);

                XLockDisplay (host);
                hostsSerials.insert (XNextRequest (host));
                XMapWindow (host, w);
                XUnlockDisplay (host);

                if (i % 10 == 0)
                    XSync (host, False);
            }

            XSync (host, False);
        });

        // Ours, meanwhile, on windows that are gone.
        for (int i = 0; i < rounds; ++i)
        {
            XMapWindow (host, goneWindow (host));
            XFlush (host);
        }

        hostThread.join();
        XSync (host, False);
    }

    const auto heard = takeHeard (heardByHost);
    std::set<unsigned long> heardSerials;

    for (auto& h : heard)
        heardSerials.insert (h.serial);

    EXPECT_EQ (heardSerials, hostsSerials) << "heard" << describe (heard);

    // After the claim, errors about the windows the host's thread made in it.
    for (auto w : hostsWindows)
        XMapWindow (host, w);

    XSync (host, False);
    EXPECT_EQ (takeHeard (heardByHost).size(), hostsWindows.size());

    XCloseDisplay (host);
}

// A host's handler that does not return (it jumps out) leaves the handler in
// front of it working for the errors that come after.
namespace
{
    std::jmp_buf jumpTarget;

    int jumpingHostHandler (Display* d, XErrorEvent* e)
    {
        record (heardByHost, d, e);
        std::longjmp (jumpTarget, 1);
    }
}

TEST (Route, AHostHandlerThatJumpsOutLeavesLaterErrorsToTheHost)
{
    if (! hasDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    takeHeard (heardByHost);

    // Xlib keeps a connection whose error handler jumped out locked: the
    // host leaves that one alone afterwards and uses another.
    auto* abandoned = XOpenDisplay (nullptr);
    auto* host = XOpenDisplay (nullptr);
    ASSERT_TRUE (abandoned != nullptr && host != nullptr);
    const auto goneThere = goneWindow (abandoned), goneHere = goneWindow (host);

    XSetErrorHandler (jumpingHostHandler);
    kit::xerrors::takeFront();

    if (setjmp (jumpTarget) == 0)
    {
        XMapWindow (abandoned, goneThere);
        XSync (abandoned, False);
        ADD_FAILURE() << "the error never came";
    }

    EXPECT_EQ (takeHeard (heardByHost).size(), 1u);

    XSetErrorHandler (hostHandler);
    kit::xerrors::takeFront();
    XMapWindow (host, goneHere);
    XSync (host, False);
    EXPECT_EQ (takeHeard (heardByHost).size(), 1u) << "an error after the jump";

    XCloseDisplay (host);
}
