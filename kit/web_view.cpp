#include "kit/web_view.h"

#include "kit/host_signals.h"
#include "kit/json.h"
#include "kit/message_loop.h"
#include "kit/x_errors.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#include <jsc/jsc.h>

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// The runtime's call that names its collector's signal, exported by its
// library; its header is not among those the library installs.
extern "C" bool JSConfigureSignalForGC (int signal);

namespace kit::ui
{

namespace
{
    bool gtk3Initialised = false;

    /// GDK's Xlib connection when GTK was started here, for the process's
    /// life (GTK never closes it); null in a GTK host, whose connection it is.
    Display* ownToolkitConnection = nullptr;

    /// Set on a view's widget whose window went with the host's (markWindowLost).
    constexpr const char* windowLostKey = "kit-web-view-window-lost";
}

bool isGtk2InProcess()
{
    // Once GTK 3 runs here it owns the symbols; a GTK 2 loaded afterwards is
    // some other library's business.
    if (gtk3Initialised)
        return false;

    for (auto* name : { "libgtk-x11-2.0.so.0", "libgdk-x11-2.0.so.0" })
    {
        if (auto* handle = dlopen (name, RTLD_LAZY | RTLD_NOLOAD))
        {
            dlclose (handle); // only drops the reference NOLOAD added
            return true;
        }
    }

    return false;
}

bool ensureGtkInitialised()
{
    static bool attempted = false;

    if (gtk3Initialised)
        return true;

    // Checked before every attempt: GTK 2 may have arrived since the last one.
    if (isGtk2InProcess())
        return false;

    if (! attempted)
    {
        attempted = true;

        // A host that uses GTK itself has initialised it already; then GTK's
        // settings (backend, locale handling) are the host's, and touching them
        // now would only draw warnings.
        if (gdk_display_get_default() == nullptr)
        {
            gtk_disable_setlocale();
            // The views are carried into other toolkits' X11 windows through
            // XEmbed, which exists only on X11.
            gdk_set_allowed_backends ("x11");
        }
    }

    const bool hostRunsGtk = gdk_display_get_default() != nullptr;

    {
        // GTK's start-up installs GDK's X error handler in place of the host's.
        const xerrors::ToolkitStart keepingTheHostsHandler;
        const hostsignals::StartGuard keepHostSignals;
        gtk3Initialised = gtk_init_check (nullptr, nullptr) != FALSE;
    }

    // A display GTK opened for us is ours alone; a GTK host's is the host's.
    if (gtk3Initialised && ! hostRunsGtk)
    {
        if (auto* display = gdk_display_get_default(); display != nullptr && GDK_IS_X11_DISPLAY (display))
        {
            ownToolkitConnection = gdk_x11_display_get_xdisplay (display);
            xerrors::addOwnConnection (ownToolkitConnection);
        }
    }

    // The views' GTK windows always sit inside windows that JUCE or the host
    // sized in device pixels, and the pages' zoom already scales them to those
    // (WebView::setZoom). GTK's own window scale (GDK_SCALE, a desktop's
    // Gdk/WindowScalingFactor) would only be taken out again by a zoom below
    // 1, at which WebKit raises small text to its minimum readable size and
    // the page no longer looks as laid out. Where GTK is ours alone, its
    // windows are therefore drawn one device pixel to a GTK pixel; a host's
    // own GTK keeps the host's scale, which the zoom then allows for.
    //
    // WebKit also scales every page by GTK's font resolution over 96 dots per
    // inch, and a desktop's Xft/DPI carries its scale too (GNOME at 200 %
    // publishes 192): on top of a zoom that already scales the page, that
    // draws it twice too large. Where GTK is ours alone, its resolution is
    // therefore 96 dots per inch, set as the application's own value, which
    // the desktop's later changes do not override; in a host's GTK the views
    // allow for the host's resolution instead (WebView::setZoom).
    if (gtk3Initialised && ! hostRunsGtk)
    {
        if (auto* display = gdk_display_get_default(); display != nullptr && GDK_IS_X11_DISPLAY (display))
            gdk_x11_display_set_window_scale (display, 1);

        if (auto* settings = gtk_settings_get_default())
            g_object_set (settings, "gtk-xft-dpi", 96 * 1024, nullptr);
    }

    return gtk3Initialised;
}

void wakeForQueuedToolkitEvents()
{
    // GDK's source looks at Xlib's queue as each pass of the loop prepares.
    if (ownToolkitConnection != nullptr && XEventsQueued (ownToolkitConnection, QueuedAlready) > 0)
        messageloop::wakeUp();
}

namespace
{
    constexpr const char* messageHandlerName = "external";

    std::string getSchemeOf (std::string_view uri)
    {
        auto colon = uri.find (':');
        return colon == std::string_view::npos ? std::string() : std::string (uri.substr (0, colon));
    }

    // Keeps the page's promise bookkeeping and the message handler call in one
    // place; each bound name gets a small function that calls it.
    constexpr const char* bindingSetupScript = R"js(
(function() {
  if (window._fnBindings !== undefined) return;
  window._fnBindings = { messageID: 1 };
  window._fnBindings._call = function (name, params) {
    const bindings = window._fnBindings;
    const id = ++bindings.messageID;
    const promise = new Promise ((resolve, reject) => { bindings[id] = { resolve: resolve, reject: reject }; });
    const text = JSON.stringify ({ id: id, fn: name, params: params },
                                 (key, value) => typeof value === "bigint" ? value.toString() : value);
    window.webkit.messageHandlers.external.postMessage (text);
    return promise;
  };
})();
)js";

    std::string getBindingScript (const std::string& name)
    {
        auto quotedName = json::getEscapedQuotedString (name);
        return std::string (bindingSetupScript)
             + "window[" + quotedName + "] = function() { return window._fnBindings._call ("
             + quotedName + ", Array.prototype.slice.call (arguments)); };\n";
    }

    std::string getPromiseSettlingScript (int64_t callID, const std::string* resultJSON)
    {
        auto entry = "window._fnBindings[" + std::to_string (callID) + "]";

        if (resultJSON != nullptr)
            return entry + ".resolve(" + *resultJSON + "); delete " + entry + ";";

        return entry + ".reject(); delete " + entry + ";";
    }

    GQuark getErrorDomain()
    {
        return g_quark_from_static_string ("kit-web-view");
    }

    // The web engine's JavaScript runtime also runs in this process (it carries
    // values between page and view). Started as it would start by itself, it
    // takes SIGUSR1 for its collector, which is the host's (Carla saves its
    // project on it), and SIGSEGV and SIGBUS for faults of its own compiled
    // code. Before it starts, it is told through its own calls: its
    // collector's signal, one the host leaves alone; traps by polling and no
    // WebAssembly fault handler, which keep it off the fault signals (unless
    // the host set those options in the environment, where the runtime reads
    // them itself). Nothing is written to the environment, which the host's
    // threads read meanwhile and the engine's processes inherit. Once the
    // runtime has started (some other part of the process ran it first), its
    // options cannot change (setting one would crash it) and are left alone.
    void startJavaScriptRuntimeAsAGuest()
    {
        static bool attempted = false;

        if (std::exchange (attempted, true))
            return;

        if (! hostsignals::chooseCollectorSignal (JSConfigureSignalForGC))
            return;

        for (auto [name, value] : { std::pair<const char*, gboolean> { "usePollingTraps", TRUE },
                                    std::pair<const char*, gboolean> { "useWasmFaultSignalHandler", FALSE } })
            if (std::getenv ((std::string ("JSC_") + name).c_str()) == nullptr)
                jsc_options_set_boolean (name, value);
    }

    // WebKit ends a closed page's process (webkit_web_view_terminate_web_process)
    // only once it has taken the process's start in: the process sends its
    // number over a socket of its own as it starts, and WebKit reads it in a
    // pass of the main loop. Closed before that, the page only drops the
    // start; the process lives on, and WebKit closes its end of the
    // connection only in that later pass. On a machine busy enough that no
    // such pass came between opening the editor and closing it, in a host
    // that runs our loop no more once the last instance has gone, the
    // process would wait for the host's lifetime; and one that learns of the
    // close while it starts may take WebKit's own 10 s to end. Nor may it be
    // ended before it has sent its number: WebKit would then read nothing,
    // and end the host's process with it. The context's network process
    // likewise ends only as the context is finalised, in a pass of the loop.
    //
    // So each process is known by the call that spawns it (with its number
    // socket, the one new socket that receives credentials), and ended by a
    // thread of ours as soon as its number waits in that socket or WebKit has
    // read it, whatever the main loop does. A signal goes through a process
    // descriptor (pidfd): it reaches that process and no other, even once the
    // process has ended and its number has gone to another.
    class EngineProcess
    {
    public:
        EngineProcess() = default;

        EngineProcess (pid_t pid, int numberSocket, ino_t numberSocketInode)
            : process (static_cast<int> (syscall (SYS_pidfd_open, pid, 0))),
              socketFd (numberSocket), socketInode (numberSocketInode) {}

        EngineProcess (EngineProcess&& other) noexcept { *this = std::move (other); }

        EngineProcess& operator= (EngineProcess&& other) noexcept
        {
            if (this != &other)
            {
                closeAll();
                process = std::exchange (other.process, -1);
                socketFd = other.socketFd;
                socketInode = other.socketInode;
            }

            return *this;
        }

        ~EngineProcess() { closeAll(); }

        bool isKnown() const { return process >= 0 && socketFd >= 0; }

        /// True once WebKit has the process's number, or it waits in the socket.
        /// The socket is looked at through WebKit's own descriptor, known by
        /// its inode: a copy of ours would keep the socket open after WebKit
        /// closed it, and a poll set that still watched it (GLib's, through
        /// an epoll set) would then see it ready for ever.
        bool hasSentItsNumber() const
        {
            // WebKit closes its end once it has read the number.
            struct stat info {};

            if (fstat (socketFd, &info) != 0 || info.st_ino != socketInode)
                return true;

            int queued = 0;
            return ioctl (socketFd, FIONREAD, &queued) == 0 && queued > 0;
        }

        /// True once the process has ended.
        bool hasEnded() const
        {
            pollfd p { process, POLLIN, 0 };
            return poll (&p, 1, 0) > 0;
        }

        /// Waits up to `ms`, or until the process ends.
        void waitForNews (int ms) const
        {
            pollfd p { process, POLLIN, 0 };
            poll (&p, 1, ms);
        }

        void end() const { syscall (SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0); }

    private:
        int process = -1;       // pidfd
        int socketFd = -1;      // WebKit's descriptor of the number socket, and its inode
        ino_t socketInode = 0;

        void closeAll()
        {
            if (process >= 0)
                close (std::exchange (process, -1));
        }
    };

    /// What one call into WebKit spawned: its one new engine process, with
    /// its number socket. WebKit spawns on the thread that calls it (the
    /// message thread, where the engine runs; a host's own engine runs there
    /// too, and not while ours is being called).
    class EngineSpawn
    {
    public:
        EngineSpawn() : childrenBefore (engineChildren()), socketsBefore (sockets()) {}

        /// The process spawned since construction; unknown (isKnown() false)
        /// unless there was exactly one, with exactly one number socket.
        EngineProcess spawned() const
        {
            std::vector<pid_t> newChildren;

            for (auto pid : engineChildren())
                if (std::find (childrenBefore.begin(), childrenBefore.end(), pid) == childrenBefore.end())
                    newChildren.push_back (pid);

            std::vector<std::pair<int, ino_t>> numberSockets;

            for (auto& socket : sockets())
            {
                int receivesCredentials = 0;
                socklen_t size = sizeof (receivesCredentials);

                if (std::find (socketsBefore.begin(), socketsBefore.end(), socket) == socketsBefore.end()
                     && getsockopt (socket.first, SOL_SOCKET, SO_PASSCRED, &receivesCredentials, &size) == 0
                     && receivesCredentials != 0)
                    numberSockets.push_back (socket);
            }

            if (newChildren.size() != 1 || numberSockets.size() != 1)
                return {};

            return EngineProcess (newChildren.front(), numberSockets.front().first, numberSockets.front().second);
        }

    private:
        std::vector<pid_t> childrenBefore;
        std::vector<std::pair<int, ino_t>> socketsBefore;

        /// The engine's processes among this process's children (of every thread).
        static std::vector<pid_t> engineChildren()
        {
            std::vector<pid_t> found;

            if (auto* tasks = opendir ("/proc/self/task"))
            {
                while (auto* task = readdir (tasks))
                {
                    if (task->d_name[0] == '.')
                        continue;

                    std::ifstream list (std::string ("/proc/self/task/") + task->d_name + "/children");

                    for (pid_t pid; list >> pid;)
                    {
                        std::ifstream comm ("/proc/" + std::to_string (pid) + "/comm");
                        std::string name;
                        std::getline (comm, name);

                        if (name.rfind ("WebKit", 0) == 0)
                            found.push_back (pid);
                    }
                }

                closedir (tasks);
            }

            return found;
        }

        /// This process's socket descriptors, with their sockets' inodes.
        static std::vector<std::pair<int, ino_t>> sockets()
        {
            std::vector<std::pair<int, ino_t>> found;

            if (auto* fds = opendir ("/proc/self/fd"))
            {
                while (auto* entry = readdir (fds))
                {
                    struct stat info {};
                    const int fd = std::atoi (entry->d_name);

                    if (entry->d_name[0] != '.' && fstat (fd, &info) == 0 && S_ISSOCK (info.st_mode))
                        found.emplace_back (fd, info.st_ino);
                }

                closedir (fds);
            }

            return found;
        }
    };

    /// Ends closed views' processes once that is safe (above), on a thread of
    /// its own, so that neither the main loop nor the host waits for it.
    class EngineEnder
    {
    public:
        static void end (EngineProcess process)
        {
            if (! process.isKnown())
                return;

            auto& ender = get();
            const std::scoped_lock l (ender.lock);
            ender.waiting.push_back (std::move (process));

            if (! ender.running)
            {
                ender.running = true;

                // The thread's code must stay mapped while it runs.
                Dl_info info {};

                if (dladdr (reinterpret_cast<void*> (&EngineEnder::end), &info) != 0 && info.dli_fname != nullptr)
                    dlopen (info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);

                std::thread ([&ender] { ender.run(); }).detach();
            }
        }

    private:
        std::mutex lock;
        std::vector<EngineProcess> waiting;   // under lock
        bool running = false;                 // under lock

        static EngineEnder& get()
        {
            static auto* ender = new EngineEnder();   // never destroyed: its thread may outlive the library's users
            return *ender;
        }

        void run()
        {
            for (;;)
            {
                std::vector<EngineProcess> batch;

                {
                    const std::scoped_lock l (lock);

                    if (waiting.empty())
                    {
                        running = false;
                        return;
                    }

                    batch = std::move (waiting);
                    waiting.clear();
                }

                std::vector<EngineProcess> later;

                for (auto& process : batch)
                {
                    if (process.hasEnded())
                        continue;

                    if (process.hasSentItsNumber())
                        process.end();
                    else
                        later.push_back (std::move (process));
                }

                if (! later.empty())
                    later.front().waitForNews (20);

                const std::scoped_lock l (lock);

                for (auto& process : later)
                    waiting.push_back (std::move (process));
            }
        }
    };

    struct ContextProcesses
    {
        EngineProcess network;
        bool pageLeftToWebKit = false;   // a page whose window went is left to WebKit (markWindowLost)
    };

    // The web engine finishes a view's teardown in later passes of the main
    // loop (a cancelled evaluation drops the last reference to its view when
    // it completes, for one), and its objects must end on the thread that
    // made them. So the message thread keeps GLib's default main context
    // while a view is open, until every view and web context of ours has
    // been finalised, and for lingerAfterLastObject after that; should one
    // never be (a view whose window the host took along is left to WebKit),
    // it lets go lingerCap after the last view closed. A thread that waits to
    // run the context meanwhile runs it from then on.
    class EngineOwnership
    {
    public:
        static constexpr uint32_t lingerAfterLastObjectMs = 1000;
        static constexpr uint32_t lingerCapMs = 10000;

        static EngineOwnership& get()
        {
            static auto* keeper = new EngineOwnership();   // never destroyed: see letGo
            return *keeper;
        }

        /// Message thread, by a view that holds the context itself.
        void viewOpened()
        {
            ++openViews;
            lingerTimer.clear();

            if (! ownership)
                ownership.emplace();
        }

        void viewClosed()
        {
            if (openViews > 0 && --openViews == 0)
                armLinger (liveObjects == 0 ? lingerAfterLastObjectMs : lingerCapMs);
        }

        /// Follows an object of the engine's until it is finalised.
        void follow (GObject* object)
        {
            const std::scoped_lock l (followedLock);
            followed.push_back (object);
            ++liveObjects;
            g_object_weak_ref (object, finalised, nullptr);
        }

        /// Message thread, once no view is open: lets the engine finish its
        /// work for up to `limit` here, then ends the wait and follows no
        /// object any longer (the code that would hear of it may go).
        /// Called from inside the dispatch of a host's loop that runs the
        /// context on this thread, nothing of that work can run here now:
        /// then nothing waits for it, the host's loop finishes it in its
        /// later passes and the linger lets go after it (letGoNow at the
        /// latest).
        void finishAndLetGo (std::chrono::milliseconds limit)
        {
            if (openViews > 0)
                return;

            if (ownership && liveObjects > 0 && messageloop::isDispatchedByAnotherLoopHere())
                return;

            const auto deadline = std::chrono::steady_clock::now() + limit;

            while (ownership && liveObjects > 0 && std::chrono::steady_clock::now() < deadline)
                if (messageloop::dispatchPending (64) == 0)
                    g_usleep (1000);

            letGoNow();
        }

        /// Once no view is open, on the thread that keeps the context: ends
        /// the wait at once and follows no object any longer.
        void letGoNow()
        {
            if (openViews > 0 || (ownership && ! messageloop::isSolelyOwnedHere()))
                return;

            letGo();

            const std::scoped_lock l (followedLock);

            for (auto* object : followed)
                g_object_weak_unref (object, finalised, nullptr);

            liveObjects -= static_cast<int> (followed.size());
            followed.clear();
        }

    private:
        std::optional<messageloop::SoleOwnership> ownership;   // message thread
        int openViews = 0;                                     // message thread
        std::atomic<int> liveObjects { 0 };
        messageloop::Timer lingerTimer;                        // message thread
        std::mutex followedLock;
        std::vector<GObject*> followed;

        // Runs on whatever thread dropped the last reference; while the
        // context is held, the message thread runs the post.
        static void finalised (gpointer, GObject* object)
        {
            {
                auto& self = get();
                const std::scoped_lock l (self.followedLock);
                std::erase (self.followed, object);
            }

            messageloop::postMessage ([] { get().objectFinalised(); });
        }

        void letGo()
        {
            lingerTimer.clear();
            ownership.reset();
        }

        void objectFinalised()
        {
            // Only the holder of the context waits; after it let go, this may
            // run on another thread.
            if (--liveObjects == 0 && messageloop::isSolelyOwnedHere() && openViews == 0)
                armLinger (lingerAfterLastObjectMs);
        }

        void armLinger (uint32_t ms)
        {
            if (! ownership)
                return;

            lingerTimer = messageloop::Timer (ms, [this]
            {
                // Not from inside the timer's own call: it destroys the timer.
                messageloop::postMessage ([this] { if (openViews == 0) letGo(); });
                return false;
            });
        }
    };

    // One context for all the views open at a time (its network process
    // serves them all), made with the first view and let go with the last, so
    // that a host that has closed every editor keeps no WebKit process of ours
    // (or its memory) once its main loop has run. Ephemeral: no disk cache,
    // no local storage or cookies under the user's home, where the default
    // context would make folders named after the host program.
    struct SharedWebContext
    {
        WebKitWebContext* context = nullptr;
        int users = 0;
        // The URI schemes registered with this context (one handler each).
        std::unordered_set<std::string> schemes;
        // Its processes other than the pages'.
        ContextProcesses processes;

        static SharedWebContext& get()
        {
            static SharedWebContext shared;
            return shared;
        }

        static WebKitWebContext* acquire()
        {
            auto& s = get();

            if (s.context == nullptr)
            {
                s.context = webkit_web_context_new_ephemeral();
                s.processes = {};
                EngineOwnership::get().follow (G_OBJECT (s.context));
            }

            ++s.users;
            return s.context;
        }

        // Each view keeps its own reference to its context until it is
        // finalised, so letting ours go with the last view frees nothing that
        // a view still uses.
        static void release()
        {
            auto& s = get();

            if (s.users > 0 && --s.users == 0)
            {
                g_object_unref (s.context);
                s.context = nullptr;
                s.schemes.clear();

                // No page is left to serve: the network process ends now,
                // not when the context is finalised in some later pass of
                // the loop, which may never come; unless a page left to
                // WebKit may still ask for it.
                if (! std::exchange (s.processes.pageLeftToWebKit, false))
                    EngineEnder::end (std::move (s.processes.network));

                s.processes = {};
            }
        }
    };
}

//==============================================================================
struct WebView::Pimpl
{
    explicit Pimpl (Options o) : options (std::move (o))
    {
        homeURI = options.customSchemeURI.empty() ? std::string (defaultHomeURI) : options.customSchemeURI;
        scheme = getSchemeOf (homeURI);

        // What GTK and the web engine change of the host's signals as they
        // start is put back.
        const hostsignals::StartGuard keepHostSignals;

        // GTK and the web engine run on one thread, and their sources sit in
        // GLib's default main context, which whatever thread iterates it
        // dispatches. The view keeps the context to this thread from before
        // GTK may start until the view is gone; where another thread runs the
        // context already, it goes without a native view.
        if (! isGtk2InProcess())
        {
            ownership.emplace();

            if (! ownership->isHeld())
            {
                ownership.reset();
                refusedForAnotherGLibThread = true;
                return;
            }
        }

        if (! ensureGtkInitialised())
        {
            ownership.reset();
            return;
        }

        startJavaScriptRuntimeAsAGuest();

        // WebKit tries GL once per process as the first context starts, on a
        // window it makes and drops at once; GDK lets that window's GL
        // drawable go in a later pass, in a request whose error GDK means to
        // ignore but which would reach the handler of a host that shares
        // GDK's connection. What is made here is ours.
        auto* gdkDisplay = gdk_display_get_default();
        const xerrors::OwnRequests making (GDK_IS_X11_DISPLAY (gdkDisplay) ? gdk_x11_display_get_xdisplay (gdkDisplay) : nullptr);

        const EngineSpawn networkSpawn;   // with the context's first view
        contentManager = webkit_user_content_manager_new();
        webContext = SharedWebContext::acquire();
        webView = GTK_WIDGET (g_object_new (WEBKIT_TYPE_WEB_VIEW,
                                            "web-context", webContext,
                                            "user-content-manager", contentManager,
                                            nullptr));

        if (webView == nullptr)
        {
            g_object_unref (contentManager);
            contentManager = nullptr;
            webContext = nullptr;
            SharedWebContext::release();
            ownership.reset();
            return;
        }

        if (auto network = networkSpawn.spawned(); network.isKnown())
            SharedWebContext::get().processes.network = std::move (network);

        g_object_ref_sink (webView);
        timeLimitShared.emplace();
        getLiveViews()[WEBKIT_WEB_VIEW (webView)] = this;
        EngineOwnership::get().viewOpened();
        EngineOwnership::get().follow (G_OBJECT (webView));

        auto* settings = webkit_web_view_get_settings (WEBKIT_WEB_VIEW (webView));
        webkit_settings_set_enable_developer_extras (settings, options.enableDebugMode);
        webkit_settings_set_enable_write_console_messages_to_stdout (settings, options.enableDebugMode);
        webkit_settings_set_javascript_can_open_windows_automatically (settings, FALSE);

        // The page is drawn by the web process's own painter into a backing
        // store that this process keeps, rather than composited into buffers
        // it hands over frame by frame. With composited frames, a part of the
        // view that another window uncovered (a menu, a dialog) is repainted
        // white on an X server without a compositing manager, and stays so
        // until the page itself changes: only a new frame brings the content
        // back. With the backing store, GTK repaints any uncovered part from
        // it at once. A page of controls needs no GPU compositing.
        webkit_settings_set_hardware_acceleration_policy (settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

        if (! options.customUserAgent.empty())
            webkit_settings_set_user_agent (settings, options.customUserAgent.c_str());

        g_signal_connect (contentManager, "script-message-received::external",
                          G_CALLBACK (+[] (WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self)
                          {
                              static_cast<Pimpl*> (self)->handleScriptMessage (result);
                          }), this);
        webkit_user_content_manager_register_script_message_handler (contentManager, messageHandlerName);

        g_signal_connect (webView, "decide-policy",
                          G_CALLBACK (+[] (WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer self) -> gboolean
                          {
                              return static_cast<Pimpl*> (self)->decidePolicy (decision, type);
                          }), this);

        g_signal_connect (webView, "context-menu",
                          G_CALLBACK (+[] (WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                           WebKitHitTestResult*, gpointer self) -> gboolean
                          {
                              // Its items (back, reload...) would only lead the page astray.
                              return static_cast<Pimpl*> (self)->options.enableDebugMode ? FALSE : TRUE;
                          }), this);

        // GTK draws the view at its window's scale (GDK_SCALE, or a desktop's
        // Gdk/WindowScalingFactor) on top of the page's zoom; the zoom is
        // measured against it again whenever that scale changes.
        g_signal_connect (webView, "notify::scale-factor",
                          G_CALLBACK (+[] (GObject*, GParamSpec*, gpointer self)
                          {
                              static_cast<Pimpl*> (self)->applyZoom();
                          }), this);

        // So is WebKit's font scale, which follows GTK's font resolution (a
        // host's GTK takes the desktop's changes of it as they come).
        if ((gtkSettings = gtk_settings_get_default()) != nullptr)
            g_signal_connect (g_object_ref (gtkSettings), "notify::gtk-xft-dpi",
                              G_CALLBACK (+[] (GObject*, GParamSpec*, gpointer self)
                              {
                                  static_cast<Pimpl*> (self)->applyZoom();
                              }), this);
        applyZoom();

        g_signal_connect (webView, "load-changed",
                          G_CALLBACK (+[] (WebKitWebView*, WebKitLoadEvent event, gpointer self)
                          {
                              // A load that fails before its commit finishes all the same.
                              if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED)
                                  static_cast<Pimpl*> (self)->sendHeldEvaluations();
                          }), this);

        // A view that loads nothing evaluates in its empty page at once.
        firstPageCommitted = ! options.fetchResource;

        if (options.fetchResource)
        {
            registerScheme (webContext, scheme);
            const EngineSpawn pageSpawn;
            webkit_web_view_load_uri (WEBKIT_WEB_VIEW (webView), homeURI.c_str());
            pageProcess = pageSpawn.spawned();
        }

        // The page's process is spawned as the page is asked for, the
        // context's network process with the context's first view.
    }

    ~Pimpl()
    {
        // Evaluations still running complete as cancelled and call nobody.
        g_cancellable_cancel (pendingEvaluations);
        g_object_unref (pendingEvaluations);

        if (webView == nullptr)
            return;

        // The view may go after the host's window took its own along: the
        // requests its teardown sends on those windows are ours to answer.
        auto* display = gtk_widget_get_display (webView);
        const xerrors::OwnRequests teardown (GDK_IS_X11_DISPLAY (display) ? gdk_x11_display_get_xdisplay (display) : nullptr);

        getLiveViews().erase (WEBKIT_WEB_VIEW (webView));
        g_signal_handlers_disconnect_by_data (webView, this);

        if (gtkSettings != nullptr)
        {
            g_signal_handlers_disconnect_by_data (gtkSettings, this);
            g_object_unref (gtkSettings);
        }
        g_signal_handlers_disconnect_by_data (contentManager, this);
        webkit_user_content_manager_unregister_script_message_handler (contentManager, messageHandlerName);
        webkit_user_content_manager_remove_all_scripts (contentManager);

        // WebKit lets a closed page's process go only in later passes of the
        // main loop, which a host that removes the plug-in (or every
        // instance at once) may never give us: the process, its page and its
        // memory would stay for the host's lifetime. Each view has a process
        // of its own, so ending it now takes nothing from another view.
        if (g_object_get_data (G_OBJECT (webView), windowLostKey) == nullptr)
        {
            webkit_web_view_terminate_web_process (WEBKIT_WEB_VIEW (webView));

            // WebKit ends it only once it has taken its start in (EngineProcess).
            EngineEnder::end (std::move (pageProcess));
        }
        else
        {
            SharedWebContext::get().processes.pageLeftToWebKit = true;
        }

        gtk_widget_destroy (webView);
        g_object_unref (webView);
        g_object_unref (contentManager);
        SharedWebContext::release();
        EngineOwnership::get().viewClosed();
    }

    //==============================================================================
    bool bind (const std::string& name, BoundFunction fn)
    {
        if (webView == nullptr)
            return false;

        bindings[name] = std::move (fn);

        auto script = getBindingScript (name);
        auto* userScript = webkit_user_script_new (script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script (contentManager, userScript);
        webkit_user_script_unref (userScript);

        return evaluate (script);
    }

    bool evaluate (const std::string& script)
    {
        if (webView == nullptr)
            return false;

        if (! firstPageCommitted)
            return holdUntilCommitted ([this, script] { evaluate (script); });

        webkit_web_view_evaluate_javascript (WEBKIT_WEB_VIEW (webView), script.data(), (gssize) script.size(),
                                             nullptr, nullptr, nullptr, nullptr, nullptr);
        return true;
    }

    bool evaluate (const std::string& script, EvaluationCallback onDone)
    {
        if (webView == nullptr)
            return false;

        if (! firstPageCommitted)
            return holdUntilCommitted ([this, script, onDone = std::move (onDone)]() mutable { evaluate (script, std::move (onDone)); });

        struct Pending
        {
            EvaluationCallback onDone;
        };

        webkit_web_view_evaluate_javascript (WEBKIT_WEB_VIEW (webView), script.data(), (gssize) script.size(),
                                             nullptr, nullptr, pendingEvaluations,
                                             [] (GObject* source, GAsyncResult* result, gpointer userData)
                                             {
                                                 std::unique_ptr<Pending> pending (static_cast<Pending*> (userData));
                                                 GError* error = nullptr;
                                                 auto* value = webkit_web_view_evaluate_javascript_finish (WEBKIT_WEB_VIEW (source), result, &error);

                                                 if (value != nullptr)
                                                     g_object_unref (value);

                                                 if (error != nullptr && g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                                                 {
                                                     g_error_free (error);
                                                     return;
                                                 }

                                                 const bool failed = error != nullptr;

                                                 if (error != nullptr)
                                                     g_error_free (error);

                                                 if (pending->onDone)
                                                     pending->onDone (failed ? "Failed to fetch result" : std::string());
                                             },
                                             new Pending { std::move (onDone) });
        return true;
    }

    // An evaluation holds its view until the page's process answers it, and
    // one sent before the first page has reached a process of its own is
    // never answered when the view ends that process as it closes: the view
    // then lives on, with it the web context, and with that the context's
    // network process, for the host's lifetime. So evaluations wait for the
    // first page's commit (before it, there is no page to run them in but an
    // empty one that the home page replaces), and those still waiting when
    // the view goes are dropped. Only before the first commit: a call made
    // later would never run (and a callback moved into it never report).
    bool holdUntilCommitted (std::function<void()> evaluation)
    {
        heldEvaluations.push_back (std::move (evaluation));
        return true;
    }

    void sendHeldEvaluations()
    {
        if (std::exchange (firstPageCommitted, true))
            return;

        for (auto& evaluation : std::exchange (heldEvaluations, {}))
            evaluation();
    }

    // WebKit scales every page by the font resolution GTK reports (a
    // desktop's Xft/DPI, or the host's own setting) over 96 dots per inch, on
    // top of the zoom level it is given.
    double webKitFontScale() const
    {
        gint dpi = 0;

        if (gtkSettings != nullptr)
            g_object_get (gtkSettings, "gtk-xft-dpi", &dpi, nullptr);

        return dpi > 0 ? dpi / (96.0 * 1024.0) : 1.0;
    }

    // The zoom asked for is in device pixels per CSS pixel; WebKit's zoom
    // level counts CSS pixels in GTK's logical pixels, each of which GTK
    // draws as its window's scale factor of device pixels, and WebKit itself
    // multiplies the level by its font scale.
    void applyZoom()
    {
        if (webView == nullptr)
            return;

        const auto gtkScale = std::max (1, gtk_widget_get_scale_factor (webView));
        const auto level = deviceZoom / gtkScale / webKitFontScale();
        auto* view = WEBKIT_WEB_VIEW (webView);

        // An unchanged zoom costs the page nothing.
        if (webkit_web_view_get_zoom_level (view) != level)
            webkit_web_view_set_zoom_level (view, level);
    }

    bool isOwnSchemeURI (const char* uri) const
    {
        return uri != nullptr && ! scheme.empty() && options.fetchResource
                && g_ascii_strcasecmp (getSchemeOf (uri).c_str(), scheme.c_str()) == 0;
    }

    //==============================================================================
    gboolean decidePolicy (WebKitPolicyDecision* decision, WebKitPolicyDecisionType type)
    {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        {
            webkit_policy_decision_ignore (decision);
            return TRUE;
        }

        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        {
            auto* action = webkit_navigation_policy_decision_get_navigation_action (WEBKIT_NAVIGATION_POLICY_DECISION (decision));
            auto* uri = webkit_uri_request_get_uri (webkit_navigation_action_get_request (action));

            if (! isOwnSchemeURI (uri))
            {
                webkit_policy_decision_ignore (decision);
                return TRUE;
            }
        }

        return FALSE;
    }

    void handleScriptMessage (WebKitJavascriptResult* result)
    {
        // Only a page of our own scheme may call into the program.
        if (! isOwnSchemeURI (webkit_web_view_get_uri (WEBKIT_WEB_VIEW (webView))))
            return;

        auto* jsValue = webkit_javascript_result_get_js_value (result);

        if (! jsc_value_is_string (jsValue))
            return;

        std::string text;

        if (auto* chars = jsc_value_to_string (jsValue))
        {
            text = chars;
            g_free (chars);
        }

        value::Value message;

        try
        {
            message = json::parse (text);
        }
        catch (const std::exception&)
        {
            return;
        }

        if (! message.isObject() || ! message.hasObjectMember ("id") || ! message.hasObjectMember ("fn"))
            return;

        auto idValue = message["id"];
        auto fnValue = message["fn"];

        // The id goes back into a script, so only a true integer is accepted.
        if (! idValue.isInt() || ! fnValue.isString())
            return;

        auto callID = idValue.getInt64();
        auto found = bindings.find (std::string (fnValue.getString()));

        if (found == bindings.end())
            return;

        auto params = message.hasObjectMember ("params") ? value::Value (message["params"]) : value::Value();
        auto fn = found->second; // the call may rebind or unbind this name
        std::string script;

        try
        {
            auto resultJSON = json::toString (fn (params));
            script = getPromiseSettlingScript (callID, &resultJSON);
        }
        catch (...)
        {
            script = getPromiseSettlingScript (callID, nullptr);
        }

        evaluate (script);
    }

    //==============================================================================
    static std::unordered_map<WebKitWebView*, Pimpl*>& getLiveViews()
    {
        static std::unordered_map<WebKitWebView*, Pimpl*> views;
        return views;
    }

    static void registerScheme (WebKitWebContext* context, const std::string& schemeName)
    {
        if (! SharedWebContext::get().schemes.insert (schemeName).second)
            return;

        webkit_web_context_register_uri_scheme (context, schemeName.c_str(), handleSchemeRequest, nullptr, nullptr);

        auto* security = webkit_web_context_get_security_manager (context);
        webkit_security_manager_register_uri_scheme_as_secure (security, schemeName.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled (security, schemeName.c_str());
    }

    static void handleSchemeRequest (WebKitURISchemeRequest* request, gpointer)
    {
        auto& views = getLiveViews();
        auto found = views.find (webkit_uri_scheme_request_get_web_view (request));

        if (found == views.end() || ! found->second->isOwnSchemeURI (webkit_uri_scheme_request_get_uri (request)))
        {
            finishWithError (request, 398, "The view that made this request is gone");
            return;
        }

        found->second->serve (request);
    }

    void serve (WebKitURISchemeRequest* request)
    {
        std::optional<Resource> resource;

        try
        {
            const char* path = webkit_uri_scheme_request_get_path (request);
            resource = options.fetchResource (path != nullptr ? path : "");
        }
        catch (...)
        {
            finishWithError (request, 399, "Something went wrong");
            return;
        }

        auto* headers = soup_message_headers_new (SOUP_MESSAGE_HEADERS_RESPONSE);
        std::string content;
        int status = 404;

        if (resource)
        {
            status = 200;
            content = std::move (resource->data);
            soup_message_headers_append (headers, "Content-Type", resource->mimeType.c_str());
            soup_message_headers_append (headers, "Cache-Control", "no-store");
            soup_message_headers_append (headers, "Access-Control-Allow-Origin", "*");
        }

        auto* bytes = g_bytes_new (content.data(), content.size());
        auto* stream = g_memory_input_stream_new_from_bytes (bytes);
        auto* response = webkit_uri_scheme_response_new (stream, (gint64) content.size());

        webkit_uri_scheme_response_set_status (response, (guint) status, status == 200 ? "OK" : "Not Found");

        if (resource)
            webkit_uri_scheme_response_set_content_type (response, resource->mimeType.c_str());

        webkit_uri_scheme_response_set_http_headers (response, headers); // takes the headers
        webkit_uri_scheme_request_finish_with_response (request, response);

        g_object_unref (response);
        g_object_unref (stream);
        g_bytes_unref (bytes);
    }

    static void finishWithError (WebKitURISchemeRequest* request, int code, const char* text)
    {
        auto* error = g_error_new_literal (getErrorDomain(), code, text);
        webkit_uri_scheme_request_finish_error (request, error);
        g_error_free (error);
    }

    //==============================================================================
    // The first members, so that they go last, after the view: what the web
    // engine took of the host's signals while the view ran is put back, and
    // SIGXCPU, shared while the view exists, is the host's alone again.
    struct SignalsPutBack
    {
        ~SignalsPutBack() { hostsignals::putBackWhatTheWebEngineTook(); }
    } signalsPutBack;

    std::optional<hostsignals::SharedTimeLimitSignal> timeLimitShared;

    // Next to last, so that it goes once the view and its GTK objects are gone.
    std::optional<messageloop::SoleOwnership> ownership;
    bool refusedForAnotherGLibThread = false;

    Options options;
    std::string homeURI, scheme;
    GtkWidget* webView = nullptr;
    WebKitWebContext* webContext = nullptr;   // the shared one, while this view uses it
    WebKitUserContentManager* contentManager = nullptr;
    std::unordered_map<std::string, BoundFunction> bindings;
    GCancellable* pendingEvaluations = g_cancellable_new();
    double deviceZoom = 1.0;
    bool firstPageCommitted = false;
    std::vector<std::function<void()>> heldEvaluations;   // until firstPageCommitted
    GtkSettings* gtkSettings = nullptr; // whose font resolution WebKit follows
    EngineProcess pageProcess;   // spawned for this view
};

//==============================================================================
WebView::WebView (Options o) : pimpl (std::make_unique<Pimpl> (std::move (o))) {}
WebView::~WebView() = default;

void finishClosedViewsWork (std::chrono::milliseconds limit)
{
    EngineOwnership::get().finishAndLetGo (limit);
}

void letGoOfClosedViews()
{
    EngineOwnership::get().letGoNow();
}

bool WebView::hasNativeView() const                  { return pimpl->webView != nullptr; }
bool WebView::isRefusedForAnotherGLibThread() const  { return pimpl->refusedForAnotherGLibThread; }
void* WebView::getNativeWidget() const               { return pimpl->webView; }
const std::string& WebView::getHomeURI() const       { return pimpl->homeURI; }
bool WebView::evaluateJavascript (const std::string& s) { return pimpl->evaluate (s); }
bool WebView::evaluateJavascript (const std::string& s, EvaluationCallback onDone) { return pimpl->evaluate (s, std::move (onDone)); }
bool WebView::bind (const std::string& name, BoundFunction fn) { return pimpl->bind (name, std::move (fn)); }

bool WebView::setZoom (double zoom)
{
    if (pimpl->webView == nullptr || ! (zoom > 0.0 && zoom < 100.0))
        return false;

    pimpl->deviceZoom = zoom;
    pimpl->applyZoom();
    return true;
}

void markWindowLost (void* nativeWidget)
{
    if (nativeWidget != nullptr)
        g_object_set_data (G_OBJECT (nativeWidget), windowLostKey, GINT_TO_POINTER (1));
}

} // namespace kit::ui
