// The processor's side of its editor: status texts and renderer changes reach
// the active editor on the message thread only, repeats are dropped, and
// deliveries posted from other threads find nothing once editor or processor
// are gone. Needs a display (the editor is a JUCE component).
//
// Written against the editor's two entry points (setStatusMessage and
// onPatchChanged); the counters it reads belong to the interim editor and move
// with it when the web editor arrives.

#include "../support/plugin_fixture.h"

#include "plugin/juce_plugin_editor.h"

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
}

TEST_F (ProcessorEditor, ANewEditorShowsTheCurrentStatusAndRepeatsAreDropped)
{
    auto processor = createProcessor();
    auto editor = openEditor (*processor);
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->statusText, "Loaded: Veltane");
    const auto shown = editor->numStatusMessages;

    processor->setStatusMessage ("Something", false);
    processor->setStatusMessage ("Something", false);
    EXPECT_EQ (editor->statusText, "Something");
    EXPECT_EQ (editor->numStatusMessages, shown + 1);

    processor->setStatusMessage ("Something", true);
    EXPECT_EQ (editor->numStatusMessages, shown + 2);

    editor.reset();
}

TEST_F (ProcessorEditor, StatusFromALoadThreadReachesTheEditorOnTheMessageThreadOnly)
{
    auto processor = createProcessor();
    auto editor = openEditor (*processor);
    const auto shown = editor->numStatusMessages;

    std::thread loader ([&]
    {
        processor->setStatusMessage ("Loading: first", false);
        processor->setStatusMessage ("Loading: second", false);
    });
    loader.join();

    EXPECT_EQ (editor->numStatusMessages, shown);
    ASSERT_TRUE (runMessagesUntil ([&] { return editor->statusText == "Loading: second"; }));

    // A later text set on the message thread is not overwritten by an older
    // delivery still queued.
    std::thread late ([&] { processor->setStatusMessage ("Loading: stale", false); });
    late.join();
    processor->setStatusMessage ("Current", false);
    runPendingMessages();
    EXPECT_EQ (editor->statusText, "Current");

    editor.reset();
}

TEST_F (ProcessorEditor, EveryRendererChangeReachesTheEditorWithAForcedReload)
{
    auto processor = createProcessor();
    auto editor = openEditor (*processor);
    const auto before = editor->numPatchChanges;

    processor->prepareToPlay (48000, 128);
    EXPECT_EQ (editor->numPatchChanges, before + 2);
    EXPECT_TRUE (editor->lastChangeForcedReload);

    std::thread host ([&] { processor->prepareToPlay (44100, 128); });
    host.join();
    EXPECT_EQ (editor->numPatchChanges, before + 2);
    ASSERT_TRUE (runMessagesUntil ([&] { return editor->numPatchChanges == before + 4; }));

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
