// The processor's side of its editor and the editor's layout: size from the
// manifest's view or the recorded size, limits, resizability, background, the
// patch view's membership, and deliveries posted from other threads that find
// nothing once editor or processor are gone. Needs a display (the editor is a
// JUCE component with an embedded browser view).

#include "../support/plugin_fixture.h"

#include "plugin/patch_web_view.h"
#include "plugin/juce_plugin_editor.h"
#include "common/patch_test_access.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace plugin_test;

namespace
{
    using ProcessorEditor = ProcessorTest;
    using Editor = VeltanePlugin::Editor;

    std::unique_ptr<Editor> openEditor (VeltanePlugin& processor)
    {
        auto* editor = dynamic_cast<Editor*> (processor.createEditorIfNeeded());
        EXPECT_NE (editor, nullptr);
        return std::unique_ptr<Editor> (editor);
    }

    trel::PatchWebView* findWebView (trel::Patch& patch)
    {
        for (auto* v : trel::PatchTestAccess::viewList (patch))
            if (auto* view = dynamic_cast<trel::PatchWebView*> (v))
                return view;

        return nullptr;
    }
}

TEST_F (ProcessorEditor, TheTapeViewGivesAFixedEditorOf715By400)
{
    auto processor = createProcessor();
    auto editor = openEditor (*processor);
    ASSERT_NE (editor, nullptr);

    EXPECT_EQ (editor->getWidth(), 715);
    EXPECT_EQ (editor->getHeight(), 400);
    EXPECT_FALSE (editor->isResizable());
    EXPECT_EQ (processor->savedViewWidth, 715);
    EXPECT_EQ (processor->savedViewHeight, 400);

    auto* view = findWebView (*processor->patch);
    ASSERT_NE (view, nullptr);
    EXPECT_EQ (view->width, 715u);
    EXPECT_FALSE (view->resizable);

    // The holder fills the editor.
    ASSERT_EQ (editor->getNumChildComponents(), 1);
    EXPECT_EQ (editor->getChildComponent (0)->getBounds(), editor->getLocalBounds());

    // The constrainer keeps the editor at least 250 by 160.
    auto* constrainer = editor->getConstrainer();
    ASSERT_NE (constrainer, nullptr);
    EXPECT_EQ (constrainer->getMinimumWidth(), 250);
    EXPECT_EQ (constrainer->getMinimumHeight(), 160);
    EXPECT_EQ (constrainer->getMaximumWidth(), 32768);

    editor.reset();
    EXPECT_EQ (findWebView (*processor->patch), nullptr);
    EXPECT_EQ (processor->getActiveEditor(), nullptr);
}

TEST_F (ProcessorEditor, ARecordedSizeIsKeptButTheViewStaysFixed)
{
    auto processor = createProcessor();
    processor->savedViewWidth = 800;
    processor->savedViewHeight = 450;

    auto editor = openEditor (*processor);
    EXPECT_EQ (editor->getWidth(), 800);
    EXPECT_EQ (editor->getHeight(), 450);
    EXPECT_FALSE (editor->isResizable());

    // After a rebuild and in the next editor alike.
    processor->prepareToPlay (48000, 128);
    EXPECT_EQ (editor->getWidth(), 800);
    EXPECT_FALSE (editor->isResizable());
    editor.reset();

    editor = openEditor (*processor);
    EXPECT_EQ (editor->getWidth(), 800);
    EXPECT_EQ (editor->getHeight(), 450);
    EXPECT_FALSE (editor->isResizable());
    editor.reset();
}

TEST_F (ProcessorEditor, ResizingTheEditorRecordsTheSizeAndTheHolderFollows)
{
    auto processor = createProcessor();
    auto editor = openEditor (*processor);

    editor->setSize (900, 300);
    EXPECT_EQ (processor->savedViewWidth, 900);
    EXPECT_EQ (processor->savedViewHeight, 300);
    EXPECT_EQ (editor->getChildComponent (0)->getBounds(), juce::Rectangle<int> (0, 0, 900, 300));

    // A holder that changes size takes the editor with it, never below 50
    // (the constrainer's limits apply to resizing by the user or host).
    editor->getChildComponent (0)->setSize (20, 640);
    EXPECT_EQ (editor->getWidth(), 50);
    EXPECT_EQ (editor->getHeight(), 640);

    editor.reset();
}

TEST_F (ProcessorEditor, TheManifestBackgroundBecomesTheWindowColour)
{
    auto processor = createProcessor();
    auto editor = openEditor (*processor);

    // The built-in view names no background: JUCE's default scheme stays.
    juce::LookAndFeel_V4 reference;
    EXPECT_EQ (editor->getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
               reference.findColour (juce::ResizableWindow::backgroundColourId));
    editor.reset();

    // A view that names one: the next editor paints with it.
    auto& views = trel::PatchTestAccess::renderer (*processor->patch)->manifest.views;
    ASSERT_FALSE (views.empty());
    views[0].entry.setMember ("background", kit::value::createString (" #FF102030 "));

    editor = openEditor (*processor);
    EXPECT_EQ (editor->getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
               juce::Colour (0xff102030u));

    juce::Image image (juce::Image::ARGB, 20, 20, true);
    juce::Graphics g (image);
    editor->paint (g);
    EXPECT_EQ (image.getPixelAt (10, 10), juce::Colour (0xff102030u));
    editor.reset();
}

TEST_F (ProcessorEditor, TheViewRejoinsThePatchAtEveryRendererChange)
{
    auto processor = createProcessor();
    auto editor = openEditor (*processor);
    auto* view = findWebView (*processor->patch);
    ASSERT_NE (view, nullptr);

    processor->patch->removeActiveView (*view);
    EXPECT_EQ (findWebView (*processor->patch), nullptr);

    processor->prepareToPlay (48000, 128);
    EXPECT_EQ (findWebView (*processor->patch), view);
    EXPECT_EQ (trel::PatchTestAccess::viewList (*processor->patch).size(), 1u);

    // A change reported from a host thread arrives on the message thread.
    processor->patch->removeActiveView (*view);
    std::thread host ([&] { processor->prepareToPlay (44100, 128); });
    host.join();
    EXPECT_EQ (findWebView (*processor->patch), nullptr);
    ASSERT_TRUE (runMessagesUntil ([&] { return findWebView (*processor->patch) == view; }));

    editor.reset();
}

TEST_F (ProcessorEditor, DeliveriesPostedBeforeTheEditorOrProcessorWentDoNothing)
{
    auto processor = createProcessor();
    auto editor = openEditor (*processor);

    std::thread loader ([&] { processor->setStatusMessage ("Loading: gone", false); });
    loader.join();
    editor.reset();
    runPendingMessages();   // no editor any more: nothing to show it in
    EXPECT_EQ (processor->getStatusMessage(), "Loading: gone");

    editor = openEditor (*processor);
    std::thread host ([&] { processor->prepareToPlay (48000, 128); });
    host.join();
    editor.reset();
    processor.reset();
    runPendingMessages();
}
