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
//    changing (settings_autosave.h), so a kill or a crash loses at most the
//    last seconds; a quit whose settings could not be written ends with
//    status 1;
//  - one application at a time owns the settings file: a second one started
//    beside it says so, on standard error and in its notice bar, and never
//    writes the file. Where the lock that decides it cannot be taken at all,
//    the application says so in the same two places, and writes the file as
//    a single instance does;
//  - a bar of the application's own, above JUCE's, says when no audio output
//    device plays (whatever the input's mute switch), when another
//    application owns the settings and when they cannot be guarded;
//  - the window keeps the size of its editor (window_size_guard.h), and a
//    position it had while it did not is never saved;
//  - the desktop-settings helpers that JUCE starts while it makes its window
//    are waited for rather than left as zombies.
//
// The signal handlers go in before anything else of the program runs (before
// JUCE's start, which takes seconds on a busy machine, and before initialise()
// opens the audio device and builds the web editor): a signal in that stretch
// waits in the pipe, and the quit follows once the window exists and the loop
// runs. Only the loading of the libraries comes before them.

// JUCE's X11 declarations (its display) are only visible with this set before
// JUCE's first header.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "apps/standalone/output_device_notice.h"
#include "apps/standalone/settings_autosave.h"
#include "apps/standalone/settings_store.h"
#include "apps/standalone/window_size_guard.h"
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

    constexpr int quitSignals[] = { SIGTERM, SIGINT, SIGHUP };

    /// Sets the quit handlers where they are not set yet; again after JUCE's
    /// start, which puts a SIGINT handler of its own in place of ours.
    void installQuitSignals()
    {
        if (quitPipe[0] < 0 && ::pipe2 (quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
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

            if (sigaction (signal, nullptr, &current) == 0 && (current.sa_handler == SIG_IGN || current.sa_handler == onQuitSignal))
                continue;

            sigaction (signal, &action, nullptr);
        }
    }

    // Before the program's other static objects are made, and before main():
    // the first code of the program's own that runs.
    [[gnu::constructor (101)]] void installQuitSignalsFirst()
    {
        installQuitSignals();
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

class StandaloneApp final : public juce::StandaloneFilterApp
{
public:
    // JUCE makes the message manager (and installs its own SIGINT handler)
    // before it makes the application, so ours replaces JUCE's again.
    StandaloneApp()
    {
        installQuitSignals();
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

        // The settings come from the store, which alone reads the file.
        // JUCE's own (appProperties) are never opened: its user settings
        // would read the file again and fall back to its common settings,
        // which are the same file here, and so still hold every value the
        // store refused.
        store.emplace (appProperties.getStorageParameters().getDefaultFile());
        claimSettings();
        settings = store->load (appProperties.getStorageParameters());

        juce::StandaloneFilterApp::initialise (commandLine);
        startAutosave();
        watchQuitPipe();
    }

    // JUCE's window with a bar for the application's own notices, shown
    // before the window is: a notice at the start does not resize it later.
    juce::StandaloneFilterWindow* createWindow() override
    {
        auto* window = new Window (getApplicationName(),
                                   juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
                                   settings.get(), false);
        showNotices (*window);
        keepOnScreen (*window);
        sizeGuard.emplace (*window, [window]
        {
            auto* processor = window->getAudioProcessor();
            return processor != nullptr ? processor->getActiveEditor() : nullptr;
        });
        return window;
    }

    void shutdown() override
    {
        removeQuitSignals();

        const bool savedBefore = ! autosave.has_value() || autosave->saved();
        autosave.reset();
        notice.reset();

        // JUCE's window puts its position into the settings as it goes, also
        // when it is not showing at its size: the one saved before stays then.
        const auto position = windowPositionToSave();
        juce::PropertySet positionBefore;

        if (settings != nullptr)
            for (auto* key : { "windowX", "windowY" })
                if (settings->containsKey (key))
                    positionBefore.setValue (key, settings->getValue (key));

        sizeGuard.reset();

        // Puts the processor state, the audio set-up and the window position
        // into the settings (JUCE's own write of them does nothing).
        juce::StandaloneFilterApp::shutdown();

        if (store.has_value() && settings != nullptr)
        {
            if (position.has_value())
            {
                putWindowPosition (*settings, position);
            }
            else
            {
                for (auto* key : { "windowX", "windowY" })
                {
                    if (positionBefore.containsKey (key))
                        settings->setValue (key, positionBefore.getValue (key));
                    else
                        settings->removeValue (key);
                }
            }

            // Another instance's file stays as that instance writes it.
            if (store->ownsFile() && (settings->needsToBeSaved() || ! savedBefore) && ! store->save (*settings))
                setApplicationReturnValue (1);

            settings->setNeedsToBeSaved (false);
        }
    }

private:
    using Window = WindowWithNoticeBar<juce::StandaloneFilterWindow>;

    std::optional<SettingsStore> store;
    std::unique_ptr<juce::PropertiesFile> settings;   // the window's, which outlives it
    std::optional<OutputDeviceNotice> notice;
    std::optional<SettingsAutosave> autosave;
    std::optional<WindowSizeGuard> sizeGuard;
    bool watchingQuitPipe = false;

    static constexpr const char* settingsNoticeKey = "settings";
    static constexpr const char* settingsNoticeText = "Another Veltane window owns the settings: changes made here are not saved";
    static constexpr const char* unguardedNoticeText = "The settings cannot be locked: a second Veltane window would save over them";

    /// Two applications that wrote one settings file would each replace the
    /// other's changes: the first one started owns the file, and the others
    /// say so (here and in their notice bar) and keep their changes to
    /// themselves.
    void claimSettings()
    {
        if (store->claimOwnership())
        {
            if (! store->isGuarded())
            {
                std::fprintf (stderr, "veltane-standalone: cannot lock %s (%s), so nothing keeps a second veltane-standalone"
                                      " from writing the settings file %s too; this one saves its changes to it\n",
                              store->getLockFile().getFullPathName().toRawUTF8(), store->getLockFailure().toRawUTF8(),
                              store->getFile().getFullPathName().toRawUTF8());
                std::fflush (stderr);
            }

            return;
        }

        std::fprintf (stderr, "veltane-standalone: another veltane-standalone is using the settings file %s;"
                              " the changes made in this one will not be saved\n",
                      store->getFile().getFullPathName().toRawUTF8());
        std::fflush (stderr);
    }

    void showNotices (Window& window)
    {
        if (store.has_value() && ! store->ownsFile())
            window.getNoticeBar().show (settingsNoticeKey, settingsNoticeText);
        else if (store.has_value() && ! store->isGuarded())
            window.getNoticeBar().show (settingsNoticeKey, unguardedNoticeText);

        notice.emplace (window.getNoticeBar(), window.getDeviceManager(),
                        [&window] { window.pluginHolder->showAudioSettingsDialog(); });
    }

    void startAutosave()
    {
        if (mainWindow == nullptr || ! store.has_value())
            return;

        SettingsAutosave::Hooks hooks;
        hooks.capture = [this]
        {
            if (auto* holder = mainWindow->pluginHolder.get())
            {
                holder->savePluginState();
                holder->saveAudioDeviceState();
            }

            putWindowPosition (*settings, windowPositionToSave());
        };

        // Another instance's file is left alone: what changes here stays here.
        hooks.save = [this] { return ! store->ownsFile() || store->save (*settings); };
        hooks.currentProcessor = [this] { return mainWindow->getAudioProcessor(); };

        autosave.emplace (*settings, *mainWindow, std::move (hooks));
        autosave->watch (mainWindow->getDeviceManager());
        autosave->watch (mainWindow->pluginHolder->getMuteInputValue());
    }

    /// Where the window is, while it shows at the size of what it holds (not
    /// minimised, not squeezed by a window system that has not placed it yet).
    std::optional<juce::Point<int>> windowPositionToSave() const
    {
        if (mainWindow == nullptr || ! mainWindow->isShowing() || mainWindow->isMinimised()
             || ! WindowSizeGuard::holdsItsContent (*mainWindow))
            return std::nullopt;

        return mainWindow->getPosition();
    }

    /// Puts this position into the settings; without one, they keep what
    /// they hold.
    static void putWindowPosition (juce::PropertySet& settings, std::optional<juce::Point<int>> position)
    {
        if (position.has_value())
        {
            settings.setValue ("windowX", position->x);
            settings.setValue ("windowY", position->y);
        }
    }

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

            // Saves the processor state into the settings file, then quits;
            // after the messages already queued. The processor's saved state
            // reaches it as such a message, queued at the start: a quit taken
            // before it would save the processor's defaults over the state.
            // (Which of the loop's descriptors is read first in one round is
            // no order to rely on.)
            juce::MessageManager::callAsync ([this] { systemRequestedQuit(); });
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
