// JUCE's X11 declarations (its display and its loaded Xlib functions) are only
// visible with this set before JUCE's first header.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "clap/editor_wrapper_component.h"
#include "clap/juce_event_loop.h"
#include "kit/settings_helper_reaper.h"
#include "kit/x_errors.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

// JUCE's error trap for its check of shared-memory images, of C linkage in
// its X11 code.
extern "C" int errorTrapHandler (::Display*, XErrorEvent*);

namespace
{
    bool isX11 (const char* api)
    {
        return api != nullptr && std::strcmp (api, CLAP_WINDOW_API_X11) == 0;
    }

    /// The factor a host's scale stands for: above 50 it is a percentage.
    /// Nothing when that is not a finite factor within the wrapper's bounds.
    std::optional<float> guiScaleFactor (double scale)
    {
        if (! std::isfinite (scale))
            return {};

        if (scale > 50.0)
            scale *= 0.01;

        if (! (scale >= ClapProcessorWrapper::minimumGuiScale && scale <= ClapProcessorWrapper::maximumGuiScale))
            return {};

        return static_cast<float> (scale);
    }

    /// X11 cannot make a window side longer than this.
    constexpr uint32_t maximumWindowSide = 32767;

    /// JUCE looks the window manager's atoms (WM_PROTOCOLS, WM_STATE...) up
    /// without creating them, then uses some on every window it makes without
    /// checking: it sets WM_PROTOCOLS and reads WM_STATE. On a server where no
    /// window manager (nor any other client) made them, the lookup gives None,
    /// those requests fail with BadAtom, and a host whose X error handler is
    /// strict (GTK's default, for one) ends there. Creating the atoms and
    /// putting them in JUCE's table before its first window keeps every
    /// request valid; a window manager started later uses the same atoms.
    void ensureWindowManagerAtoms()
    {
        auto* windowSystem = juce::XWindowSystem::getInstance();
        auto* display = windowSystem->getDisplay();

        if (display == nullptr)
            return;

        using Atoms = juce::XWindowSystemUtilities::Atoms;
        auto& atoms = const_cast<Atoms&> (windowSystem->getAtoms());

        const std::pair<Atom*, const char*> lookedUp[] = {
            { &atoms.protocols,                            "WM_PROTOCOLS" },
            { &atoms.protocolList[Atoms::TAKE_FOCUS],      "WM_TAKE_FOCUS" },
            { &atoms.protocolList[Atoms::DELETE_WINDOW],   "WM_DELETE_WINDOW" },
            { &atoms.protocolList[Atoms::PING],            "_NET_WM_PING" },
            { &atoms.changeState,                          "WM_CHANGE_STATE" },
            { &atoms.state,                                "WM_STATE" },
        };

        const juce::XWindowSystemUtilities::ScopedXLock xLock;

        for (auto& [atom, name] : lookedUp)
            if (*atom == None)
                *atom = Atoms::getCreating (display, name);
    }
}

//==============================================================================
bool ClapProcessorWrapper::implementsGui() const noexcept
{
    return processor->hasEditor();
}

bool ClapProcessorWrapper::guiIsApiSupported (const char* api, bool isFloating) noexcept
{
    const clap_wrapper::HostCall call;

    // The only windows JUCE can live in on Linux are X11 windows, embedded.
    return ! isFloating && isX11 (api);
}

bool ClapProcessorWrapper::guiCreate (const char* api, bool isFloating) noexcept
{
    const clap_wrapper::HostCall call;

    // Components live on the message thread only; off it the message-manager
    // lock would wait for the host's main thread. So for every gui call below.
    if (isFloating || ! isX11 (api) || ! isOnMessageThread())
        return false;

    try
    {
        const kit::SettingsHelperReaper reaper;
        const juce::MessageManagerLock lock;

        if (editorWrapper == nullptr)
            editorWrapper = std::make_unique<EditorWrapperComponent> (hostProxy(), *this);

        editorWrapper->createEditor (*processor);

        // JUCE's connection (open by now) is the plug-in's alone: X errors
        // on it are not the host's to hear, also where no web view (and so
        // no GTK of ours) came with the editor, as in a GTK 2 host.
        if (auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating())
        {
            kit::xerrors::addOwnConnection (windowSystem->getDisplay());

            // JUCE's check for shared-memory images waits for an error on
            // its connection under a handler of its own.
            kit::xerrors::addToolkitTrap (reinterpret_cast<void (*)()> (errorTrapHandler));
        }

        kit::xerrors::takeFront();

        return editorWrapper->getEditor() != nullptr;
    }
    catch (...)
    {
        return false;
    }
}

void ClapProcessorWrapper::guiDestroy() noexcept
{
    const clap_wrapper::HostCall call;

    if (! isOnMessageThread())
        return;

    if (editorWrapper != nullptr)
    {
        const kit::SettingsHelperReaper reaper;
        juce::PopupMenu::dismissAllActiveMenus();
        editorWrapper.reset();
    }

    guiParented = false;
}

bool ClapProcessorWrapper::guiSetScale (double scale) noexcept
{
    const clap_wrapper::HostCall call;

    const auto factor = guiScaleFactor (scale);

    if (! factor || ! isOnMessageThread())
        return false;

    guiScale = *factor;

    if (editorWrapper != nullptr)
    {
        const kit::SettingsHelperReaper reaper;
        editorWrapper->setEditorScaleFactor (guiScale);
    }

    return true;
}

bool ClapProcessorWrapper::guiShow() noexcept
{
    const clap_wrapper::HostCall call;

    return editorWrapper != nullptr && editorWrapper->getEditor() != nullptr && guiParented;
}

bool ClapProcessorWrapper::guiGetSize (uint32_t* width, uint32_t* height) noexcept
{
    const clap_wrapper::HostCall call;

    if (width == nullptr || height == nullptr || ! isOnMessageThread())
        return false;

    const juce::MessageManagerLock lock;

    if (editorWrapper != nullptr && editorWrapper->getEditor() != nullptr)
    {
        *width = static_cast<uint32_t> (std::max (0, editorWrapper->getWidth()));
        *height = static_cast<uint32_t> (std::max (0, editorWrapper->getHeight()));
        return true;
    }

    *width = 1000;
    *height = 800;
    return false;
}

bool ClapProcessorWrapper::guiCanResize() noexcept
{
    const clap_wrapper::HostCall call;

    if (editorWrapper != nullptr)
        if (auto* editor = editorWrapper->getEditor())
            return editor->isResizable();

    return true;
}

bool ClapProcessorWrapper::guiAdjustSize (uint32_t* width, uint32_t* height) noexcept
{
    const clap_wrapper::HostCall call;

    auto* editor = editorWrapper != nullptr ? editorWrapper->getEditor() : nullptr;

    if (editor == nullptr || ! editor->isResizable() || width == nullptr || height == nullptr)
        return false;

    auto* constrainer = editor->getConstrainer();

    if (constrainer == nullptr)
        return true;

    auto scaled = [this] (int side)
    {
        if (std::abs (guiScale - 1.0f) > 0.001f)
            return static_cast<int64_t> (std::lround (static_cast<double> (side) * guiScale));

        return static_cast<int64_t> (side);
    };

    const auto minWidth = scaled (constrainer->getMinimumWidth()),  maxWidth = scaled (constrainer->getMaximumWidth());
    const auto minHeight = scaled (constrainer->getMinimumHeight()), maxHeight = scaled (constrainer->getMaximumHeight());

    const auto newHeight = std::max (std::min (static_cast<int64_t> (*height), maxHeight), minHeight);
    int64_t newWidth;

    if (const auto ratio = constrainer->getFixedAspectRatio(); ratio > 0.0)
        newWidth = std::llround (ratio * static_cast<double> (newHeight));
    else
        newWidth = std::max (std::min (static_cast<int64_t> (*width), maxWidth), minWidth);

    *width = static_cast<uint32_t> (std::max<int64_t> (0, newWidth));
    *height = static_cast<uint32_t> (std::max<int64_t> (0, newHeight));
    return true;
}

bool ClapProcessorWrapper::guiSetSize (uint32_t width, uint32_t height) noexcept
{
    const clap_wrapper::HostCall call;

    auto* editor = editorWrapper != nullptr ? editorWrapper->getEditor() : nullptr;

    if (editor == nullptr || ! editor->isResizable() || ! isOnMessageThread())
        return false;

    editorWrapper->setSize (static_cast<int> (std::min (width, maximumWindowSide)),
                            static_cast<int> (std::min (height, maximumWindowSide)));
    return true;
}

bool ClapProcessorWrapper::guiSetParent (const clap_window_t* window) noexcept
{
    const clap_wrapper::HostCall call;

    // A handle of any other window system is no X11 window id.
    if (window == nullptr || ! isX11 (window->api) || window->x11 == 0 || ! isOnMessageThread())
        return false;

    guiParented = true;
    return guiX11Attach (window->x11);
}

bool ClapProcessorWrapper::guiX11Attach (clap_xwnd window)
{
    if (editorWrapper == nullptr)
        return false;

    try
    {
        const kit::SettingsHelperReaper reaper;
        const juce::MessageManagerLock lock;

        ensureWindowManagerAtoms();

        editorWrapper->setVisible (false);
        editorWrapper->addToDesktop (0, reinterpret_cast<void*> (window));

        auto* ownWindow = editorWrapper->getWindowHandle();

        if (ownWindow == nullptr)
            return false;

        auto* display = juce::XWindowSystem::getInstance()->getDisplay();
        auto* x11 = juce::X11Symbols::getInstance();

        {
            const juce::XWindowSystemUtilities::ScopedXLock xLock;
            x11->xReparentWindow (display, (::Window) reinterpret_cast<juce::pointer_sized_uint> (ownWindow),
                                  (::Window) window, 0, 0);
            // The host may look at its window's children as soon as we return.
            x11->xSync (display, False);
        }

        editorWrapper->setVisible (true);
        return true;
    }
    catch (...)
    {
        return false;
    }
}

//==============================================================================
ClapProcessorWrapper::EditorWrapperComponent::EditorWrapperComponent (clap::checked::HostProxy& proxy,
                                                                       ClapProcessorWrapper& owner)
    : hostProxy (&proxy), wrapper (&owner)
{
    setOpaque (true);
    setBroughtToFrontOnMouseClick (true);
}

ClapProcessorWrapper::EditorWrapperComponent::~EditorWrapperComponent()
{
    if (editor != nullptr)
        juce::PopupMenu::dismissAllActiveMenus();

    deleteEditor();
}

void ClapProcessorWrapper::EditorWrapperComponent::deleteEditor()
{
    if (editor != nullptr)
    {
        wrapper->processor->editorBeingDeleted (editor.get());

        // The editor must never see its context after the context is gone.
        editor->setHostContext (nullptr);
    }

    hostContext.reset();
    editor.reset();
}

juce::Rectangle<int> ClapProcessorWrapper::EditorWrapperComponent::editorBoundsHere() const
{
    return getLocalArea (editor.get(), editor->getLocalBounds());
}

void ClapProcessorWrapper::EditorWrapperComponent::createEditor (juce::AudioProcessor& processor)
{
    auto* made = processor.createEditorIfNeeded();

    if (made != editor.get())
    {
        deleteEditor();
        editor.reset (made);
    }

    if (editor != nullptr)
    {
        const juce::ScopedValueSetter<bool> placing (resizingEditor, true);

        editor->setHostContext (nullptr);
        hostContext = std::make_unique<EditorHostContext> (*hostProxy, wrapper->idsByParam);
        editor->setHostContext (hostContext.get());
        editor->setScaleFactor (wrapper->guiScale);
        addAndMakeVisible (*editor);
        editor->setTopLeftPosition (0, 0);

        lastBounds = editorBoundsHere();
    }
    else
    {
        lastBounds = {};
    }

    const juce::ScopedValueSetter<bool> forHost (resizingForHost, true);
    setBounds (lastBounds);
}

void ClapProcessorWrapper::EditorWrapperComponent::setEditorScaleFactor (float scale)
{
    if (editor == nullptr)
        return;

    // The editor's own size, not the last scaled bounds read back through the
    // old scale: those are rounded, and every change of scale would let the
    // editor creep by a pixel.
    const auto unscaled = editor->getLocalBounds();

    {
        const juce::ScopedValueSetter<bool> sizing (resizingEditor, true);
        editor->setScaleFactor (scale);
        editor->setBounds (unscaled);
    }

    lastBounds = editorBoundsHere();
    resizeHostWindow();
    repaint();
}

void ClapProcessorWrapper::EditorWrapperComponent::resizeHostWindow()
{
    if (editor == nullptr)
        return;

    const auto bounds = editorBoundsHere();
    const juce::ScopedValueSetter<bool> forHost (resizingForHost, true);

    // The host's answer does not matter: the component follows the editor.
    hostProxy->guiRequestResize (static_cast<uint32_t> (bounds.getWidth()),
                                 static_cast<uint32_t> (bounds.getHeight()));
    setBounds (0, 0, bounds.getWidth(), bounds.getHeight());
}

void ClapProcessorWrapper::EditorWrapperComponent::paint (juce::Graphics& g)
{
    // Shows only where the editor leaves the component uncovered.
    g.fillAll (juce::Colours::red);
}

void ClapProcessorWrapper::EditorWrapperComponent::resized()
{
    if (editor == nullptr || resizingForHost)
        return;

    {
        const juce::ScopedValueSetter<bool> sizing (resizingEditor, true);
        editor->setBounds (editor->getLocalArea (this, getLocalBounds()).withPosition (0, 0));
    }

    lastBounds = getLocalBounds();
}

void ClapProcessorWrapper::EditorWrapperComponent::childBoundsChanged (juce::Component*)
{
    if (resizingEditor || editor == nullptr)
        return;

    const auto bounds = editorBoundsHere();

    if (bounds != lastBounds)
    {
        resizeHostWindow();
        repaint();
        lastBounds = bounds;
    }
}
