#pragma once

// JUCEPluginBase::Editor: INTERIM editor until the web editor (the patch page in
// an embedded browser view) replaces this file. It shows JUCE's generic
// parameter editor and keeps what the processor hands it, so the processor's
// side of the editor contract can be exercised now.
//
// The processor reaches its editor only on the message thread, only while the
// editor is its active editor, and only through these two calls:
//   setStatusMessage (text)     the patch's current status text
//   onPatchChanged (forceReload) after every change of the patch's renderer

#include "plugin/juce_plugin_base.h"

#include <string>

namespace trel::plugin
{

template <typename DerivedType>
class JUCEPluginBase<DerivedType>::Editor final : public juce::GenericAudioProcessorEditor
{
public:
    explicit Editor (JUCEPluginBase& processor)
        : juce::GenericAudioProcessorEditor (processor), owner (processor)
    {
        setStatusMessage (owner.getStatusMessage());
    }

    ~Editor() override = default;

    void setStatusMessage (const std::string& text)
    {
        statusText = text;
        ++numStatusMessages;
    }

    void onPatchChanged (bool forceReload)
    {
        ++numPatchChanges;
        lastChangeForcedReload = forceReload;
    }

    JUCEPluginBase& owner;
    std::string statusText;
    int numStatusMessages = 0;
    int numPatchChanges = 0;
    bool lastChangeForcedReload = false;
};

} // namespace trel::plugin
