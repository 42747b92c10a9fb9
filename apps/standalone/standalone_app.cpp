// veltane-standalone: JUCE's standalone-application wrapper around the
// processor that createPluginFilter() makes.
//
// JUCE's StandaloneFilterApp makes the window and the audio device set-up and
// keeps the settings in memory ("~/.config/Veltane.settings"); around it:
//  - without an X display it says so and ends with status 1, rather than
//    crashing in JUCE's window, which takes a display for granted;
//  - an orderly quit on SIGTERM, SIGINT and SIGHUP (a closed terminal or a
//    dropped SSH session; not when started with nohup, which ignores it). Without it a terminated application loses the
//    processor state and window position that are saved on the way out:
//    JUCE's own SIGINT handling ends the loop without saving the processor
//    state, and SIGTERM and SIGHUP would simply end the process;
//  - the settings file is written by the application's own store (see
//    settings_store.h), also about two seconds after the settings stop
//    changing, so a kill or a crash loses at most the last seconds; a quit
//    whose settings could not be written ends with status 1;
//  - the notice bar says when no audio output device could be opened;
//  - the desktop-settings helpers that JUCE starts while it makes its window
//    are waited for rather than left as zombies.
//
// The signal handlers go in as soon as the application object exists, before
// initialise() opens the audio device and builds the web editor (seconds on a
// busy machine): a signal in that stretch waits in the pipe, and the quit
// follows once the window exists and the loop runs.

// JUCE's X11 declarations (its display) are only visible with this set before
// JUCE's first header.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "apps/standalone/output_device_notice.h"
#include "apps/standalone/settings_store.h"
#include "kit/settings_helper_reaper.h"

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterApp.cpp>


#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <fcntl.h>
#include <unistd.h>

namespace veltane
{

namespace
{
    // Self-pipe: the handler only writes a byte; the message thread, woken by
    // JUCE's event loop polling the read end, does the quitting.
    int quitPipe[2] = { -1, -1 };

    void onQuitSignal (int)
    {
        const auto savedErrno = errno;
        const char byte = 1;
        [[maybe_unused]] auto written = ::write (quitPipe[1], &byte, 1);
        errno = savedErrno;
    }

    // JUCE centres a new window on the main display, which puts a window
    // larger than the display (the editor on a small screen at a desktop's
    // 200 %) past its left and top edges, title bar and Options button
    // included. Such a window starts at the display's left or top edge
    // instead; a saved position JUCE already keeps on the display.
    void keepOnScreen (juce::StandaloneFilterWindow& window)
    {
        const auto bounds = window.getBounds();
        const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (bounds);

        if (display == nullptr)
            return;

        const auto area = display->userArea;
        window.setTopLeftPosition (juce::jlimit (area.getX(), std::max (area.getX(), area.getRight() - bounds.getWidth()), bounds.getX()),
                                   juce::jlimit (area.getY(), std::max (area.getY(), area.getBottom() - bounds.getHeight()), bounds.getY()));
    }
}

/// Copies what JUCE saves only on the way out (the processor state, the audio
/// set-up, the window position) into the settings twice a second, and writes
/// the settings once they have not changed for two seconds. All on the message
/// thread: the audio thread never sees any of it.
class SettingsAutosave final : private juce::Timer
{
public:
    SettingsAutosave (juce::StandaloneFilterWindow& windowToWatch, juce::PropertiesFile& settingsToSave, SettingsStore& storeToUse)
        : window (windowToWatch), settings (settingsToSave), store (storeToUse)
    {
        startTimer (500);
    }

    ~SettingsAutosave() override { stopTimer(); }

    /// True when every change so far reached the file.
    bool saved() const { return ! settings.needsToBeSaved() && ! lastSaveFailed; }

private:
    static constexpr auto settleTime = std::chrono::seconds (2);

    juce::StandaloneFilterWindow& window;
    juce::PropertiesFile& settings;
    SettingsStore& store;
    juce::String lastSnapshot;
    std::chrono::steady_clock::time_point lastChange = std::chrono::steady_clock::now();
    bool lastSaveFailed = false;

    void timerCallback() override
    {
        auto* holder = window.pluginHolder.get();

        if (holder == nullptr)
            return;

        holder->savePluginState();
        holder->saveAudioDeviceState();
        settings.setValue ("windowX", window.getX());
        settings.setValue ("windowY", window.getY());

        const auto snapshot = settings.getAllProperties().getDescription();
        const auto now = std::chrono::steady_clock::now();

        if (snapshot != lastSnapshot)
        {
            lastSnapshot = snapshot;
            lastChange = now;
        }

        if (! settings.needsToBeSaved() || now - lastChange < settleTime)
            return;

        // A failed write is tried again after the next change, and at the quit.
        lastSaveFailed = ! store.save (settings);
        settings.setNeedsToBeSaved (false);
    }
};

class StandaloneApp final : public juce::StandaloneFilterApp
{
public:
    // JUCE makes the message manager (and installs its own SIGINT handler)
    // before it makes the application, so these handlers replace JUCE's.
    StandaloneApp()
    {
        installQuitSignals();

        // JUCE keeps the settings in memory only; the store writes them.
        auto options = appProperties.getStorageParameters();
        options.doNotSave = true;
        options.millisecondsBeforeSaving = -1;
        appProperties.setStorageParameters (options);
    }

    ~StandaloneApp() override
    {
        removeQuitSignals();
    }

    void initialise (const juce::String& commandLine) override
    {
        // The display-scale query of JUCE's window starts the helpers.
        const kit::SettingsHelperReaper reaper;

        if (! displayOpens())
        {
            setApplicationReturnValue (1);
            quit();
            return;
        }

        store.emplace (appProperties.getStorageParameters().getDefaultFile());
        auto* settings = appProperties.getUserSettings();
        store->keepUnreadableFile (*settings);

        juce::StandaloneFilterApp::initialise (commandLine);

        if (mainWindow != nullptr)
        {
            notice.emplace (*mainWindow, mainWindow->getDeviceManager());
            autosave.emplace (*mainWindow, *settings, *store);
        }

        watchQuitPipe();
    }

    juce::StandaloneFilterWindow* createWindow() override
    {
        auto* window = juce::StandaloneFilterApp::createWindow();
        keepOnScreen (*window);
        return window;
    }

    void shutdown() override
    {
        removeQuitSignals();

        const bool savedBefore = ! autosave.has_value() || autosave->saved();
        autosave.reset();
        notice.reset();

        // Puts the processor state, the audio set-up and the window position
        // into the settings (JUCE's own write of them does nothing).
        juce::StandaloneFilterApp::shutdown();

        if (store.has_value())
        {
            auto* settings = appProperties.getUserSettings();

            if ((settings->needsToBeSaved() || ! savedBefore) && ! store->save (*settings))
                setApplicationReturnValue (1);

            settings->setNeedsToBeSaved (false);
        }
    }

private:
    std::optional<SettingsStore> store;
    std::optional<OutputDeviceNotice> notice;
    std::optional<SettingsAutosave> autosave;
    bool watchingQuitPipe = false;

    static constexpr int quitSignals[] = { SIGTERM, SIGINT, SIGHUP };

    /// JUCE's window needs an X display; without one it would crash.
    static bool displayOpens()
    {
        if (auto* windowSystem = juce::XWindowSystem::getInstance(); windowSystem != nullptr && windowSystem->getDisplay() != nullptr)
            return true;

        const char* display = std::getenv ("DISPLAY");

        if (display == nullptr || *display == 0)
            std::fprintf (stderr, "veltane-standalone: cannot open an X display: DISPLAY is not set, and there is no display :0\n");
        else
            std::fprintf (stderr, "veltane-standalone: cannot open the X display DISPLAY=%s\n", display);

        std::fflush (stderr);
        return false;
    }

    void installQuitSignals()
    {
        if (::pipe2 (quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;

        struct sigaction action {};
        action.sa_handler = onQuitSignal;
        sigemptyset (&action.sa_mask);
        action.sa_flags = SA_RESTART;

        for (auto signal : quitSignals)
        {
            // A signal the starter ignores stays ignored: started with nohup,
            // the application outlives its terminal, as nohup promises.
            struct sigaction current {};

            if (sigaction (signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
                continue;

            sigaction (signal, &action, nullptr);
        }
    }

    // Only once the window exists: the quit saves the processor state it
    // holds. A signal that came earlier is still in the pipe, and the loop's
    // poll sees it on its first round.
    void watchQuitPipe()
    {
        if (quitPipe[0] < 0 || watchingQuitPipe)
            return;

        watchingQuitPipe = true;
        juce::LinuxEventLoop::registerFdCallback (quitPipe[0], [this] (int fd)
        {
            char buffer[16];
            while (::read (fd, buffer, sizeof (buffer)) > 0) {}

            // Saves the processor state into the settings file, then quits.
            systemRequestedQuit();
        });
    }

    void removeQuitSignals()
    {
        if (quitPipe[0] < 0)
            return;

        // A second signal during shut-down ends the process at once.
        for (auto signal : quitSignals)
        {
            struct sigaction current {};

            if (sigaction (signal, nullptr, &current) == 0 && current.sa_handler == onQuitSignal)
                std::signal (signal, SIG_DFL);
        }

        if (watchingQuitPipe)
            juce::LinuxEventLoop::unregisterFdCallback (quitPipe[0]);

        watchingQuitPipe = false;
        ::close (quitPipe[0]);
        ::close (quitPipe[1]);
        quitPipe[0] = quitPipe[1] = -1;
    }
};

} // namespace veltane

JUCE_CREATE_APPLICATION_DEFINE (veltane::StandaloneApp)
JUCE_MAIN_FUNCTION_DEFINITION
