/*
 * Implements the test side of a CLAP host: it loads the built plug-in library once, serves host
 * extensions whose callbacks record what the plug-in asks for into a TestHost, and drives
 * instances through activation, processing, state and a polled main loop. Every host callback
 * recovers its TestHost from host_data, and the state that tests read back sits behind one mutex,
 * apart from a few atomic counters. Instance ties a plug-in to a TestHost, so the host must
 * outlive it and its context menu must be offered before the plug-in's init. The memory streams
 * and event lists adapt byte vectors to the CLAP stream and event-list interfaces, with knobs for
 * short, stuck and failing transfers.
 */
#include "clap_host/support/test_host.h"

#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace clap_test
{

//==============================================================================
PluginLibrary::PluginLibrary (const std::string& path)
{
    // RTLD_NOW resolves every symbol at load, so an unresolved symbol fails here and is reported
    // through dlerror instead of failing at a later call.
    handle_ = dlopen (path.c_str(), RTLD_NOW | RTLD_LOCAL);

    if (handle_ == nullptr)
    {
        error_ = dlerror();
        return;
    }

    entry_ = static_cast<const clap_plugin_entry_t*> (dlsym (handle_, "clap_entry"));

    if (entry_ == nullptr || ! entry_->init (path.c_str()))
    {
        error_ = "no clap_entry, or its init failed";
        // Clearing entry_ keeps the destructor from calling deinit on an entry whose init never
        // succeeded; factory_ stays null, which Instance treats as nothing to create.
        entry_ = nullptr;
        return;
    }

    // get_factory may answer null; every caller of factory() has to check it.
    factory_ = static_cast<const clap_plugin_factory_t*> (entry_->get_factory (CLAP_PLUGIN_FACTORY_ID));
}

PluginLibrary::~PluginLibrary()
{
    // deinit comes before dlclose because the entry's code lives in the library being unloaded.
    if (entry_ != nullptr)
        entry_->deinit();

    if (handle_ != nullptr)
        dlclose (handle_);
}

PluginLibrary& builtPlugin()
{
    // A function-local static: the first call loads the library, and it stays loaded until program
    // exit, so every Instance shares one dlopen.
    static PluginLibrary library (VELTANE_CLAP_PATH);
    return library;
}

//==============================================================================
namespace
{
    // Per thread, so is_audio_thread answers true only on the thread currently inside an
    // AudioScope, and false on every other thread.
    thread_local bool onAudioThread = false;
}

TestHost& TestHost::self (const clap_host_t* h)
{
    // Each callback from the plug-in reaches its TestHost through host_data, which the constructor
    // points at this object; a TestHost therefore must not move while a plug-in holds its
    // clap_host_t.
    return *static_cast<TestHost*> (h->host_data);
}

TestHost::TestHost()
{
    host_.clap_version = CLAP_VERSION_INIT;
    host_.host_data = this;
    host_.name = "Veltane test host";
    host_.vendor = "Veltane";
    host_.url = "";
    host_.version = "1";
    host_.get_extension = getExtension;
    // Restart and process requests are accepted and ignored.
    host_.request_restart = [] (const clap_host_t*) {};
    host_.request_process = [] (const clap_host_t*) {};
    host_.request_callback = [] (const clap_host_t* h)
    {
        // The count only grows; the flag is consumed by exchange in runMainLoop or in
        // takeCallbackRequest, so each request is seen by whichever of them reads it first.
        self (h).requestCallbacks_++;
        self (h).callbackRequested_ = true;
    };
}

TestHost::~TestHost() = default;

const void* TestHost::getExtension (const clap_host_t* host, const char* id)
{
    // These extension tables are statics shared by every TestHost; each callback looks up its own
    // host through self, so no per-host state lives in them.
    static const clap_host_log_t log {
        [] (const clap_host_t* h, clap_log_severity severity, const char* msg)
        {
            auto& t = self (h);
            const std::lock_guard<std::mutex> l (t.lock_);
            t.log_.push_back ({ severity, msg != nullptr ? msg : "" });
        }
    };

    // The main thread is the one that built the TestHost; the audio thread is only whatever
    // AudioScope marks.
    static const clap_host_thread_check_t threadCheck {
        [] (const clap_host_t* h) { return std::this_thread::get_id() == self (h).mainThread_; },
        [] (const clap_host_t*)   { return onAudioThread; }
    };

    static const clap_host_timer_support_t timerSupport {
        [] (const clap_host_t* h, uint32_t period, clap_id* id)
        {
            auto& t = self (h);
            // Checked before the lock so the call is recorded as off the main thread even though
            // the timer is still registered.
            t.noteMainThreadCall ("timer_support.register_timer");
            const std::lock_guard<std::mutex> l (t.lock_);
            *id = t.nextTimerId_++;
            t.timers_.push_back ({ *id, period });
            return true;
        },
        [] (const clap_host_t* h, clap_id id)
        {
            auto& t = self (h);
            t.noteMainThreadCall ("timer_support.unregister_timer");
            const std::lock_guard<std::mutex> l (t.lock_);
            auto it = std::find_if (t.timers_.begin(), t.timers_.end(), [id] (auto& p) { return p.first == id; });

            // Unknown or already removed ids answer false and change nothing.
            if (it == t.timers_.end())
                return false;

            t.timers_.erase (it);
            return true;
        }
    };

    static const clap_host_posix_fd_support_t fdSupport {
        [] (const clap_host_t* h, int fd, clap_posix_fd_flags_t flags)
        {
            auto& t = self (h);
            t.noteMainThreadCall ("posix_fd_support.register_fd");
            const std::lock_guard<std::mutex> l (t.lock_);
            // Registering an fd that is already known replaces its flags, the same as modify_fd.
            t.fds_[fd] = flags;
            return true;
        },
        [] (const clap_host_t* h, int fd, clap_posix_fd_flags_t flags)
        {
            auto& t = self (h);
            t.noteMainThreadCall ("posix_fd_support.modify_fd");
            const std::lock_guard<std::mutex> l (t.lock_);
            t.fds_[fd] = flags;
            return true;
        },
        [] (const clap_host_t* h, int fd)
        {
            auto& t = self (h);
            t.noteMainThreadCall ("posix_fd_support.unregister_fd");
            const std::lock_guard<std::mutex> l (t.lock_);
            // map::erase returns how many entries went, so an fd that was never registered answers
            // false.
            return t.fds_.erase (fd) != 0;
        }
    };

    static const clap_host_params_t params {
        [] (const clap_host_t* h, clap_param_rescan_flags flags)
        {
            auto& t = self (h);
            const std::lock_guard<std::mutex> l (t.lock_);
            t.rescans_.push_back (flags);
        },
        [] (const clap_host_t*, clap_id, clap_param_clear_flags) {},
        [] (const clap_host_t* h) { self (h).requestFlushes_++; }
    };

    static const clap_host_state_t state { [] (const clap_host_t* h) { self (h).markDirty_++; } };
    static const clap_host_latency_t latency { [] (const clap_host_t*) {} };

    static const clap_host_track_info_t trackInfo {
        [] (const clap_host_t*, clap_track_info_t* info)
        {
            // Always reports a name and colour, with fixed values, and never fails.
            info->flags = CLAP_TRACK_INFO_HAS_TRACK_NAME | CLAP_TRACK_INFO_HAS_TRACK_COLOR;
            std::strcpy (info->name, "Tape bus");
            info->color = { 255, 10, 20, 30 };
            return true;
        }
    };

    static const clap_host_gui_t gui {
        [] (const clap_host_t*) {},
        [] (const clap_host_t* h, uint32_t width, uint32_t height)
        {
            auto& t = self (h);
            const std::lock_guard<std::mutex> l (t.lock_);
            // The request is recorded and granted, without any window being resized.
            t.resizeRequests_.push_back ({ width, height });
            return true;
        },
        [] (const clap_host_t*) { return false; },
        [] (const clap_host_t*) { return false; },
        [] (const clap_host_t*, bool) {}
    };

    static const clap_host_context_menu_t contextMenu {
        [] (const clap_host_t* h, const clap_context_menu_target_t* target, const clap_context_menu_builder_t* builder)
        {
            auto& t = self (h);
            std::function<void (const clap_context_menu_target_t&, const clap_context_menu_builder_t*)> populate;

            {
                const std::lock_guard<std::mutex> l (t.lock_);
                t.menuPopulates_.push_back ({ *target, 0, 0, 0, 0 });
                // The std::function is copied under the lock and called after it is released, so a
                // test's populate can call back into this host, for instance menuPopulates,
                // without deadlocking on the non-recursive mutex.
                populate = t.contextMenu_->populate;
            }

            if (populate)
                populate (*target, builder);

            return true;
        },
        [] (const clap_host_t* h, const clap_context_menu_target_t* target, clap_id actionId)
        {
            auto& t = self (h);
            const std::lock_guard<std::mutex> l (t.lock_);
            t.menuPerforms_.push_back ({ *target, actionId, 0, 0, 0 });
            return true;
        },
        [] (const clap_host_t* h)
        {
            auto& t = self (h);
            const std::lock_guard<std::mutex> l (t.lock_);
            // Read on each call, so a later offerContextMenu changes the answer for a plug-in that
            // already holds the extension.
            return t.contextMenu_->canPopup;
        },
        [] (const clap_host_t* h, const clap_context_menu_target_t* target, int32_t screen, int32_t x, int32_t y)
        {
            auto& t = self (h);
            const std::lock_guard<std::mutex> l (t.lock_);
            t.menuPopups_.push_back ({ *target, 0, screen, x, y });
            return true;
        }
    };

    // The same table with the popup function left null, for checking how a plug-in copes with an
    // incomplete extension.
    static const clap_host_context_menu_t partialContextMenu {
        contextMenu.populate, contextMenu.perform, contextMenu.can_popup, nullptr
    };

    // A null id becomes an empty string, which matches no extension and falls through to null.
    const std::string s = id != nullptr ? id : "";

    if (s == CLAP_EXT_LOG)                return &log;
    if (s == CLAP_EXT_THREAD_CHECK)       return &threadCheck;
    if (s == CLAP_EXT_TIMER_SUPPORT)      return &timerSupport;
    if (s == CLAP_EXT_POSIX_FD_SUPPORT)   return &fdSupport;
    if (s == CLAP_EXT_PARAMS)             return &params;
    if (s == CLAP_EXT_STATE)              return &state;
    if (s == CLAP_EXT_LATENCY)            return &latency;
    if (s == CLAP_EXT_TRACK_INFO)         return &trackInfo;
    if (s == CLAP_EXT_GUI)                return &gui;

    if (s == CLAP_EXT_CONTEXT_MENU)
    {
        auto& t = self (host);
        const std::lock_guard<std::mutex> l (t.lock_);

        // Offered only when a menu has been set by the time the plug-in asks, which is why the
        // header wants offerContextMenu before init.
        if (t.contextMenu_)
            return t.contextMenu_->partial ? &partialContextMenu : &contextMenu;
    }

    return nullptr;
}

std::vector<TestHost::LogLine> TestHost::logLines() const
{
    const std::lock_guard<std::mutex> l (lock_);
    // A copy is returned so callers can read it while the plug-in keeps logging on other threads.
    return log_;
}

std::vector<TestHost::LogLine> TestHost::logLinesWith (const std::string& text) const
{
    std::vector<LogLine> found;

    // Matches whole lines exactly; a line that merely contains the text is not found.
    for (auto& line : logLines())
        if (line.text == text)
            found.push_back (line);

    return found;
}

void TestHost::noteMainThreadCall (const char* name)
{
    if (std::this_thread::get_id() == mainThread_)
        return;

    const std::lock_guard<std::mutex> l (lock_);
    // Stored by name only; the call itself has already run or will still run normally.
    offMainThreadCalls_.push_back (name);
}

std::vector<std::string> TestHost::offMainThreadCalls() const
{
    const std::lock_guard<std::mutex> l (lock_);
    return offMainThreadCalls_;
}

std::map<int, clap_posix_fd_flags_t> TestHost::fds() const
{
    const std::lock_guard<std::mutex> l (lock_);
    return fds_;
}

std::vector<std::pair<clap_id, uint32_t>> TestHost::timers() const
{
    const std::lock_guard<std::mutex> l (lock_);
    return timers_;
}

std::vector<clap_param_rescan_flags> TestHost::rescans() const
{
    const std::lock_guard<std::mutex> l (lock_);
    return rescans_;
}

std::vector<std::pair<uint32_t, uint32_t>> TestHost::resizeRequests() const
{
    const std::lock_guard<std::mutex> l (lock_);
    return resizeRequests_;
}

void TestHost::offerContextMenu (ContextMenu menu)
{
    const std::lock_guard<std::mutex> l (lock_);
    // Replacing the menu keeps the recorded populate, perform and popup calls.
    contextMenu_ = std::move (menu);
}

std::vector<TestHost::MenuCall> TestHost::menuPopulates() const
{
    const std::lock_guard<std::mutex> l (lock_);
    return menuPopulates_;
}

std::vector<TestHost::MenuCall> TestHost::menuPerforms() const
{
    const std::lock_guard<std::mutex> l (lock_);
    return menuPerforms_;
}

std::vector<TestHost::MenuCall> TestHost::menuPopups() const
{
    const std::lock_guard<std::mutex> l (lock_);
    return menuPopups_;
}

// Scopes are not counted: leaving an inner scope clears the flag even while an outer one is alive.
TestHost::AudioScope::AudioScope()  { onAudioThread = true; }
TestHost::AudioScope::~AudioScope() { onAudioThread = false; }

int TestHost::runMainLoop (const clap_plugin_t* plugin, int milliseconds,
                           const std::function<void (const char*)>& afterEachCall)
{
    using clock = std::chrono::steady_clock;
    // Both extensions are looked up once per run; they are only called when the plug-in has a
    // timer or fd registered.
    const auto* timerExt = static_cast<const clap_plugin_timer_support_t*> (plugin->get_extension (plugin, CLAP_EXT_TIMER_SUPPORT));
    const auto* fdExt = static_cast<const clap_plugin_posix_fd_support_t*> (plugin->get_extension (plugin, CLAP_EXT_POSIX_FD_SUPPORT));

    const auto end = clock::now() + std::chrono::milliseconds (milliseconds);
    // Due time per timer id, kept across iterations; a timer first seen at time t first fires at t
    // plus its period.
    std::map<clap_id, clock::time_point> due;

    auto timed = [&] (const char* name, auto&& call)
    {
        const auto start = clock::now();
        call();
        // Tracks the slowest single call across runs until resetLongestMainLoopCall clears it.
        longestCall_ = std::max (longestCall_, std::chrono::duration_cast<std::chrono::nanoseconds> (clock::now() - start));

        if (afterEachCall)
            afterEachCall (name);
    };
    int fdCalls = 0;

    while (clock::now() < end)
    {
        auto now = clock::now();

        // A snapshot under the lock, so a plug-in that registers or unregisters from inside
        // on_timer does not disturb this iteration.
        const auto registered = timers();

        // Timers the plug-in has unregistered are forgotten, so a plug-in that
        // registers short-lived timers does not grow the host.
        for (auto it = due.begin(); it != due.end();)
        {
            const bool live = std::any_of (registered.begin(), registered.end(), [&] (auto& t) { return t.first == it->first; });
            it = live ? std::next (it) : due.erase (it);
        }

        for (auto& [id, period] : registered)
        {
            auto& when = due.try_emplace (id, now + std::chrono::milliseconds (period)).first->second;

            if (now >= when)
            {
                timed ("on_timer", [&] { timerExt->on_timer (plugin, id); });
                // Rescheduled from the iteration's start, not from the missed due time, so a late
                // timer does not fire again and again to catch up.
                when = now + std::chrono::milliseconds (period);
            }
        }

        // The flag is cleared before the call, so a request made from inside on_main_thread
        // triggers one more call on a later iteration.
        if (callbackRequested_.exchange (false))
            timed ("on_main_thread", [&] { plugin->on_main_thread (plugin); });

        auto pfds = pollSetFor (fds());

        // With no timers the loop wakes at least every 5 ms to notice callback requests and newly
        // registered fds.
        int timeout = 5;

        if (! due.empty())
        {
            auto next = std::min_element (due.begin(), due.end(), [] (auto& a, auto& b) { return a.second < b.second; })->second;
            // Time to the next due timer, clamped to 0..20 ms; a timer due 30 ms away gives 20,
            // one already overdue gives 0.
            timeout = static_cast<int> (std::clamp<long long> (
                std::chrono::duration_cast<std::chrono::milliseconds> (next - clock::now()).count(), 0, 20));
        }

        // Also capped by the time left plus one: 3 ms left and a 20 ms timeout give 4, so the loop
        // does not sleep past its end.
        timeout = static_cast<int> (std::min<long long> (
            timeout, std::chrono::duration_cast<std::chrono::milliseconds> (end - clock::now()).count() + 1));

        // With no fds registered poll simply sleeps for the timeout; a negative timeout is raised
        // to 0 because poll would read it as wait forever.
        if (poll (pfds.data(), pfds.size(), std::max (timeout, 0)) > 0)
        {
            for (auto& p : pfds)
            {
                if (p.revents == 0)
                    continue;

                // Each ready descriptor gets one on_fd call with the flags translated from
                // revents, including hang-ups reported as errors.
                timed ("on_fd", [&] { fdExt->on_fd (plugin, p.fd, fdFlagsFor (p.revents)); });
                ++fdCalls;
            }
        }
    }

    return fdCalls;
}

//==============================================================================
MemoryOutStream::MemoryOutStream()
{
    stream_.ctx = this;
    stream_.write = [] (const clap_ostream_t* s, const void* buffer, uint64_t size) -> int64_t
    {
        auto& m = *static_cast<MemoryOutStream*> (s->ctx);
        ++m.calls;

        // Every call is counted first, failing ones included; a failing stream wins over a stuck
        // one when both are set.
        if (m.failWithNegative)
            return -1;

        if (m.acceptNothing)
            return 0;

        // With chunk 16 and a write of 100 bytes, 16 are appended and 16 returned, leaving the
        // caller to write the remaining 84.
        const auto n = m.chunk != 0 ? std::min (size, m.chunk) : size;
        const auto* b = static_cast<const uint8_t*> (buffer);
        m.bytes.insert (m.bytes.end(), b, b + n);
        return static_cast<int64_t> (n);
    };
}

MemoryInStream::MemoryInStream (std::vector<uint8_t> data) : bytes (std::move (data))
{
    stream_.ctx = this;
    stream_.read = [] (const clap_istream_t* s, void* buffer, uint64_t size) -> int64_t
    {
        auto& m = *static_cast<MemoryInStream*> (s->ctx);
        int64_t result;

        // The check uses the position before this read: with failAfter 8 and no chunk, a 16-byte
        // read from position 0 succeeds, and the next read, starting at 16, answers -1.
        if (m.failAfter >= 0 && m.position >= static_cast<size_t> (m.failAfter))
        {
            result = -1;
        }
        else
        {
            // At the end of the data this yields 0, which the stream reports as end of file.
            auto n = std::min<uint64_t> (size, m.bytes.size() - m.position);

            if (m.chunk != 0)
                n = std::min (n, m.chunk);

            if (n > 0)   // an empty stream has no data pointer to copy from
                std::memcpy (buffer, m.bytes.data() + m.position, n);

            m.position += n;
            result = static_cast<int64_t> (n);
        }

        m.results.push_back (result);
        return result;
    };
}

//==============================================================================
InputEvents::InputEvents()
{
    list_.ctx = this;
    list_.size = [] (const clap_input_events_t* l)
    {
        // The count of records added since the last clear.
        return static_cast<uint32_t> (static_cast<const InputEvents*> (l->ctx)->offsets_.size());
    };
    list_.get = [] (const clap_input_events_t* l, uint32_t i) -> const clap_event_header_t*
    {
        auto* self = static_cast<const InputEvents*> (l->ctx);

        // An index at or past the size answers null instead of reading outside the storage.
        if (i >= self->offsets_.size())
            return nullptr;

        // Records are found through offsets because the storage may reallocate as more are added;
        // a pointer from get stays valid only until the next add.
        return reinterpret_cast<const clap_event_header_t*> (self->storage_.data() + self->offsets_[i]);
    };
}

void InputEvents::addRaw (const clap_event_header_t& e)
{
    // Records stay 8-byte aligned inside the storage.
    const auto offset = (storage_.size() + 7) & ~size_t (7);
    // Offset and length are both rounded up to 8: storage of 20 bytes and an event of 36 give
    // offset 24 and a new size of 64.
    storage_.resize (offset + ((e.size + 7) & ~size_t (7)));
    // Copies e.size bytes from the header's address, so the header must be the first member of a
    // whole event of that size, as in the add helpers below.
    std::memcpy (storage_.data() + offset, &e, e.size);
    offsets_.push_back (offset);
}

std::vector<pollfd> pollSetFor (const std::map<int, clap_posix_fd_flags_t>& fds)
{
    std::vector<pollfd> pfds;

    for (auto& [fd, flags] : fds)
    {
        short events = 0;

        if ((flags & CLAP_POSIX_FD_READ) != 0)  events |= POLLIN;
        if ((flags & CLAP_POSIX_FD_WRITE) != 0) events |= POLLOUT;
        if ((flags & CLAP_POSIX_FD_ERROR) != 0) events |= POLLERR;

        // revents starts at zero; poll fills it.
        pfds.push_back ({ fd, events, 0 });
    }

    return pfds;
}

clap_posix_fd_flags_t fdFlagsFor (short revents)
{
    clap_posix_fd_flags_t flags = 0;

    if ((revents & POLLIN) != 0)                flags |= CLAP_POSIX_FD_READ;
    if ((revents & POLLOUT) != 0)               flags |= CLAP_POSIX_FD_WRITE;
    // A hang-up is reported to the plug-in as an error, since CLAP has no separate flag for it.
    if ((revents & (POLLERR | POLLHUP)) != 0)   flags |= CLAP_POSIX_FD_ERROR;
    return flags;
}

clap_process_t processRecord (const clap_audio_buffer_t& in, clap_audio_buffer_t& out, uint32_t frames)
{
    // Zero initialisation leaves transport and the event lists null; callers must set both lists
    // before processing.
    clap_process_t p {};
    // -1 tells the plug-in that no steady sample time is available.
    p.steady_time = -1;
    p.frames_count = frames;
    p.audio_inputs = &in;
    p.audio_outputs = &out;
    p.audio_inputs_count = 1;
    p.audio_outputs_count = 1;
    return p;
}

clap_event_param_value_t paramValueEvent (uint32_t time, clap_id id, double value, void* cookie)
{
    clap_event_param_value_t e {};
    e.header = { sizeof (e), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0 };
    e.param_id = id;
    e.cookie = cookie;
    // -1 in note id, port, channel and key makes the value apply to every note, port, channel and
    // key.
    e.note_id = -1;
    e.port_index = -1;
    e.channel = -1;
    e.key = -1;
    e.value = value;
    return e;
}

void InputEvents::addParamValue (uint32_t time, clap_id id, double value, void* cookie)
{
    const auto e = paramValueEvent (time, id, value, cookie);
    // Passing the header copies the whole event, since addRaw copies header.size bytes from the
    // header's address.
    addRaw (e.header);
}

void InputEvents::addNote (uint32_t time, uint16_t type, int16_t channel, int16_t key, double velocity)
{
    clap_event_note_t note {};
    note.header = { sizeof (note), time, CLAP_CORE_EVENT_SPACE_ID, type, 0 };
    // -1 as note id means the note is not tied to a particular voice id.
    note.note_id = -1;
    note.port_index = 0;
    note.channel = channel;
    note.key = key;
    note.velocity = velocity;
    addRaw (note.header);
}

void InputEvents::addMidi (uint32_t time, uint8_t status, uint8_t data1, uint8_t data2)
{
    clap_event_midi_t midi {};
    midi.header = { sizeof (midi), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0 };
    midi.port_index = 0;
    midi.data[0] = status;
    midi.data[1] = data1;
    midi.data[2] = data2;
    addRaw (midi.header);
}

OutputEvents::OutputEvents()
{
    list_.ctx = this;
    list_.try_push = [] (const clap_output_events_t* l, const clap_event_header_t* h)
    {
        auto& self = *static_cast<OutputEvents*> (l->ctx);
        // Zero initialised, so fields a given event type does not carry read as zero.
        Event e {};
        e.header = *h;

        if (h->type == CLAP_EVENT_PARAM_VALUE)
        {
            auto& v = *reinterpret_cast<const clap_event_param_value_t*> (h);
            e.paramId = v.param_id;
            e.value = v.value;
            e.noteId = v.note_id;
            e.portIndex = v.port_index;
            e.channel = v.channel;
            e.key = v.key;
        }
        else if (h->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || h->type == CLAP_EVENT_PARAM_GESTURE_END)
        {
            // A gesture event carries only its parameter id; the other fields stay zero.
            e.paramId = reinterpret_cast<const clap_event_param_gesture_t*> (h)->param_id;
        }

        self.events.push_back (e);
        // The list never refuses an event, whatever its type.
        return true;
    };
}

//==============================================================================
Instance::Instance (TestHost& h, const char* pluginId) : host (h)
{
    auto* factory = builtPlugin().factory();

    if (factory == nullptr)
        return;

    if (pluginId == nullptr)
        pluginId = factory->get_plugin_descriptor (factory, 0)->id;

    plugin = factory->create_plugin (factory, host.host(), pluginId);
    init();
}

Instance::Instance (TestHost& h, const clap_plugin_t* created) : host (h), plugin (created)
{
    init();
}

void Instance::init()
{
    if (plugin != nullptr && ! plugin->init (plugin))
    {
        // A plug-in whose init failed is destroyed at once and plugin set to null, so the
        // destructor skips it.
        plugin->destroy (plugin);
        plugin = nullptr;
    }
}

Instance::~Instance()
{
    if (plugin == nullptr)
        return;

    // A plug-in must be deactivated, and stopped if started, before destroy.
    if (active)
        deactivate();

    plugin->destroy (plugin);
}

bool Instance::activate (double rate, uint32_t minFrames, uint32_t maxFrames)
{
    if (! plugin->activate (plugin, rate, minFrames, maxFrames))
        return false;

    // Set before start_processing so that deactivate still runs even if starting fails.
    active = true;

    const TestHost::AudioScope audio;
    // start_processing is an audio-thread call, so it runs inside an AudioScope.
    started = plugin->start_processing (plugin);
    return started;
}

void Instance::deactivate()
{
    // stop_processing only follows a successful start_processing.
    if (started)
    {
        const TestHost::AudioScope audio;
        plugin->stop_processing (plugin);
        started = false;
    }

    plugin->deactivate (plugin);
    active = false;
}

clap_process_status Instance::process (float* inL, float* inR, float* outL, float* outR, uint32_t frames,
                                       const InputEvents* in, OutputEvents* out)
{
    // Shared by every call: an empty input list, and an output list whose events pile up across
    // every call that passes no output list.
    static const InputEvents noEvents;
    static OutputEvents discard;

    float* inputs[2] = { inL, inR };
    float* outputs[2] = { outL, outR };
    // Two channels, no 64-bit buffers, zero latency and no constant-channel mask.
    clap_audio_buffer_t inBuffer { inputs, nullptr, 2, 0, 0 };
    clap_audio_buffer_t outBuffer { outputs, nullptr, 2, 0, 0 };

    auto p = processRecord (inBuffer, outBuffer, frames);
    p.in_events = (in != nullptr ? in : &noEvents)->list();
    p.out_events = (out != nullptr ? out : &discard)->list();

    const TestHost::AudioScope audio;
    return plugin->process (plugin, &p);
}

bool Instance::save (std::vector<uint8_t>& blob)
{
    auto* state = extension<clap_plugin_state_t> (CLAP_EXT_STATE);
    MemoryOutStream s;

    if (! state->save (plugin, s.stream()))
        return false;

    // The caller's blob changes only when save succeeds.
    blob = s.bytes;
    return true;
}

bool Instance::load (const std::vector<uint8_t>& blob)
{
    auto* state = extension<clap_plugin_state_t> (CLAP_EXT_STATE);
    // The stream works on its own copy of the blob.
    MemoryInStream s (blob);
    return state->load (plugin, s.stream());
}

double Instance::paramValue (clap_id id) const
{
    auto* params = extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    // -1.0 is returned when get_value leaves the value untouched.
    double v = -1.0;
    params->get_value (plugin, id, &v);
    return v;
}

uint32_t clapId (const char* text)
{
    uint32_t h = 0;

    for (const auto* p = reinterpret_cast<const unsigned char*> (text); *p != 0; ++p)
        h = h * 31u + *p;

    return h;
}

} // namespace clap_test
