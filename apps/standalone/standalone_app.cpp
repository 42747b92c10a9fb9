// veltane-standalone: JUCE's standalone-application wrapper around the
// processor that createPluginFilter() makes.
//
// JUCE's StandaloneFilterApp is used as it is (window, audio device set-up,
// settings file "~/.config/Veltane.settings"); the only addition is an orderly
// quit on SIGTERM and SIGINT. Without it a terminated application loses the
// processor state and window position that are saved on the way out: JUCE's
// own SIGINT handling ends the loop without saving the processor state, and
// SIGTERM would simply kill the process.
//
// The handlers go in as soon as the application object exists, before
// initialise() opens the audio device and builds the web editor (seconds on a
// busy machine): a signal in that stretch waits in the pipe, and the quit
// follows once the window exists and the loop runs.

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterApp.cpp>

#include <csignal>
#include <cerrno>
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
}

class StandaloneApp final : public juce::StandaloneFilterApp
{
public:
    // JUCE makes the message manager (and installs its own SIGINT handler)
    // before it makes the application, so these handlers replace JUCE's.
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
        juce::StandaloneFilterApp::initialise (commandLine);
        watchQuitPipe();
    }

    void shutdown() override
    {
        removeQuitSignals();
        juce::StandaloneFilterApp::shutdown();
    }

private:
    void installQuitSignals()
    {
        if (::pipe2 (quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;

        struct sigaction action {};
        action.sa_handler = onQuitSignal;
        sigemptyset (&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction (SIGTERM, &action, nullptr);
        sigaction (SIGINT, &action, nullptr);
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
        std::signal (SIGTERM, SIG_DFL);
        std::signal (SIGINT, SIG_DFL);

        if (watchingQuitPipe)
            juce::LinuxEventLoop::unregisterFdCallback (quitPipe[0]);

        watchingQuitPipe = false;
        ::close (quitPipe[0]);
        ::close (quitPipe[1]);
        quitPipe[0] = quitPipe[1] = -1;
    }

    bool watchingQuitPipe = false;
};

} // namespace veltane

JUCE_CREATE_APPLICATION_DEFINE (veltane::StandaloneApp)
JUCE_MAIN_FUNCTION_DEFINITION
