// Where the browser view's X window sits: over the editor, also when the
// editor moves inside its window after the view was embedded, as it does in
// the standalone application when the muted-input notice appears above it
// (the view stayed where the editor had been, over the wrong part of the
// window, and the editor looked black).

#include "../support/page_probe.h"

#include "plugin/juce_plugin_editor.h"

#include <gtest/gtest.h>

// After gtest: X11's headers define macros (None, Bool...) that clash with it.
#include <X11/Xlib.h>

#include <cstdlib>
#include <memory>
#include <optional>

using namespace plugin_test;

namespace
{
    using Editor = VeltanePlugin::Editor;

    /// The position, inside the given window, of its direct child of this size.
    std::optional<juce::Point<int>> findChildOfSize (Display* display, Window parent, int width, int height)
    {
        XSync (display, False);
        Window root = 0, parentOfParent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        std::optional<juce::Point<int>> found;

        if (XQueryTree (display, parent, &root, &parentOfParent, &children, &count) == 0)
            return {};

        for (unsigned int i = 0; i < count; ++i)
        {
            XWindowAttributes attributes {};

            if (XGetWindowAttributes (display, children[i], &attributes) != 0
                && attributes.width == width && attributes.height == height && attributes.map_state == IsViewable)
                found = juce::Point<int> (attributes.x, attributes.y);
        }

        if (children != nullptr)
            XFree (children);

        return found;
    }
}

TEST (WebViewPlacement, TheViewFollowsTheEditorWhenItMovesInsideItsWindow)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });

    auto processor = createProcessor();
    ASSERT_NE (processor, nullptr);

    // A window holding the editor below a bar, as the standalone application's
    // window does.
    juce::Component window;
    window.setSize (717, 460);
    std::unique_ptr<Editor> editor (dynamic_cast<Editor*> (processor->createEditorIfNeeded()));
    ASSERT_NE (editor, nullptr);
    window.addAndMakeVisible (*editor);
    editor->setTopLeftPosition (0, 30);
    window.addToDesktop (0);
    window.setVisible (true);

    auto* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr);
    const auto peerWindow = (Window) reinterpret_cast<juce::pointer_sized_uint> (window.getPeer()->getNativeHandle());

    auto viewPosition = [&] { return findChildOfSize (display, peerWindow, 715, 400); };

    ASSERT_TRUE (runMessagesUntil ([&] { return viewPosition() == juce::Point<int> (0, 30); }, 60s))
        << "the view never showed over the editor";

    // The page is up: the view's widget has its size and the embedding has
    // nothing more to say to its client.
    PageProbe probe (*processor->patch);
    ASSERT_TRUE (probe.waitForKnobs());

    // The bar grows (a notice appears): only the editor's position in the
    // window changes, not the view's inside the editor.
    editor->setTopLeftPosition (1, 57);

    EXPECT_TRUE (runMessagesUntil ([&] { return viewPosition() == juce::Point<int> (1, 57); }, 60s))
        << "the view stayed at " << (viewPosition() ? viewPosition()->toString() : juce::String ("(none)"));

    editor.reset();
    runPendingMessages();
    XCloseDisplay (display);
    processor.reset();
    runPendingMessages();
}
