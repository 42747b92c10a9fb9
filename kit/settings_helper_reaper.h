#pragma once

// JUCE reads desktop settings (the display scale, the theme) by running
// gsettings or dconf and waiting 200 ms for the answer; a helper that answers
// later is never waited for and stays behind as a zombie child for the whole
// life of the process. A call that may start them holds a reaper for its
// duration: at the end it notes which of these helpers the calling thread
// started during the call, and a thread waits for each. Only children started
// during the call are taken, so a host's own children are never waited for
// behind its back, and JUCE, which waits for its helper only within the call,
// never races the reaper for one.

#include <sys/types.h>

#include <vector>

namespace kit
{

class SettingsHelperReaper
{
public:
    SettingsHelperReaper();
    ~SettingsHelperReaper();

    SettingsHelperReaper (const SettingsHelperReaper&) = delete;
    SettingsHelperReaper& operator= (const SettingsHelperReaper&) = delete;

private:
    std::vector<pid_t> before;
};

} // namespace kit
