// A desktop's settings daemon in miniature: owns a screen's XSETTINGS
// selection and publishes integer settings there, as GNOME's settings daemon
// does (at 200 %: Gdk/WindowScalingFactor 2, Gdk/UnscaledDPI 98304 and
// Xft/DPI 196608, the DPI in 1024ths of a dot per inch). GTK reads them when
// it connects and follows their changes; JUCE reads the window scale.
//
// What is published stays for as long as the connection that published it
// stays open. Every GTK client of the display sees it: publish only on a
// display of the test's own, never on one that other tests share.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace veltane::test
{

struct XSetting
{
    std::string name;
    int32_t value = 0;
};

/// The desktop settings a test can give a display, by name.
struct DesktopSettings
{
    const char* name;
    std::vector<XSetting> settings;
};

/// GNOME on X11 at 200 %: all three together.
inline DesktopSettings gnomeAt200Percent()
{
    return { "GNOME 200 %", { { "Gdk/WindowScalingFactor", 2 }, { "Gdk/UnscaledDPI", 96 * 1024 }, { "Xft/DPI", 192 * 1024 } } };
}

/// Only the font resolution at 192 dots per inch (a desktop that scales text).
inline DesktopSettings xftDpi192Alone()
{
    return { "Xft/DPI 196608 alone", { { "Xft/DPI", 192 * 1024 } } };
}

/// Only the window scale at 2.
inline DesktopSettings windowScale2Alone()
{
    return { "Gdk/WindowScalingFactor 2 alone", { { "Gdk/WindowScalingFactor", 2 } } };
}

/// Publishes `settings` on the default screen of `display`, owning its
/// settings selection for as long as the connection stays open, and tells the
/// display's clients so. False when another client kept the selection.
inline bool publishXSettings (Display* display, const std::vector<XSetting>& settings)
{
    const auto screen = DefaultScreen (display);
    const auto selection = XInternAtom (display, ("_XSETTINGS_S" + std::to_string (screen)).c_str(), False);
    const auto settingsAtom = XInternAtom (display, "_XSETTINGS_SETTINGS", False);
    const auto root = RootWindow (display, screen);
    const auto owner = XCreateSimpleWindow (display, root, 0, 0, 1, 1, 0, 0, 0);

    // Byte order, serial, the number of settings, then each: its type
    // (0, an integer), its name (padded to four bytes), the serial of its
    // last change and its value.
    std::vector<unsigned char> data { LSBFirst, 0, 0, 0 };
    auto put32 = [&] (uint32_t v) { for (int i = 0; i < 4; ++i) data.push_back ((unsigned char) (v >> (8 * i))); };
    put32 (0);
    put32 ((uint32_t) settings.size());

    for (auto& setting : settings)
    {
        data.insert (data.end(), { 0, 0, (unsigned char) setting.name.size(), (unsigned char) (setting.name.size() >> 8) });
        data.insert (data.end(), setting.name.begin(), setting.name.end());
        data.resize ((data.size() + 3) & ~size_t (3), 0);
        put32 (0);
        put32 ((uint32_t) setting.value);
    }

    XChangeProperty (display, owner, settingsAtom, settingsAtom, 8, PropModeReplace, data.data(), (int) data.size());
    XSetSelectionOwner (display, selection, owner, CurrentTime);

    if (XGetSelectionOwner (display, selection) != owner)
        return false;

    XEvent announce {};
    announce.xclient.type = ClientMessage;
    announce.xclient.window = root;
    announce.xclient.message_type = XInternAtom (display, "MANAGER", False);
    announce.xclient.format = 32;
    announce.xclient.data.l[0] = CurrentTime;
    announce.xclient.data.l[1] = (long) selection;
    announce.xclient.data.l[2] = (long) owner;
    XSendEvent (display, root, False, StructureNotifyMask, &announce);
    XSync (display, False);
    return true;
}

} // namespace veltane::test
