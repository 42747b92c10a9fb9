// The processor's state blob and its application.
//
// The blob is JUCE's binary stream of one ValueTree:
//   "Trelvo"  [viewWidth, viewHeight: only for resizable views with a saved size]
//     "STATE"     (only when the patch has stored values)
//       "VALUE"   key (string), value (binary: the kit's serialised value)
//     "PARAMS"
//       "PARAM"   ID (string), V (double: the parameter's last value)
//
// setStateInformation may run on any host thread: it only hashes the blob (so
// that a repeated blob is ignored), checks and parses it into a private tree
// and posts it to the message thread, where setNewState applies it with a
// synchronous build.
//
// A blob is outside input: every blob is first walked within its own bounds by
// isWellFormedValueTreeStream (plugin/value_tree_stream_check.h), and one that
// fails is refused without touching the current state.

#include "plugin/juce_plugin_base.h"

#include "kit/json.h"
#include "kit/value.h"
#include "patch/patch.h"
#include "patch/patch_renderer.h"
#include "plugin/generated_plugin.h"
#include "plugin/value_tree_stream_check.h"
#include "plugin/veltane_patch.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <xxhash.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace trel::plugin
{

//==============================================================================
template <typename DerivedType>
struct JUCEPluginBase<DerivedType>::NewStateMessage : public juce::Message
{
    explicit NewStateMessage (juce::ValueTree s) : state (std::move (s)) {}

    juce::ValueTree state;
};

namespace state_detail
{
namespace
{
    /// Whether every view of the current manifest (the renderer's, or the last
    /// load's when there is none) may be resized. Message thread.
    bool allCurrentViewsResizable (const Patch& patch)
    {
        const auto renderer = patch.getRenderer();
        const auto& manifest = renderer != nullptr ? renderer->manifest : patch.getLastLoad().manifest;

        return std::all_of (manifest.views.begin(), manifest.views.end(),
                            [] (const PatchManifest::View& v) { return v.isResizable(); });
    }

    juce::String toJuceString (const std::string& s)
    {
        return juce::String::fromUTF8 (s.data(), static_cast<int> (s.size()));
    }
}
}

//==============================================================================
template <typename DerivedType>
void JUCEPluginBase<DerivedType>::getStateInformation (juce::MemoryBlock& destData)
{
    // Hosts save on threads of their own, also while the message thread applies
    // a state: everything read here comes from one snapshot taken by the patch.
    const auto saved = patch->getSavedState();
    const auto viewWidth = savedViewWidth.load(), viewHeight = savedViewHeight.load();

    juce::ValueTree state (ids.Trelvo);

    if (saved.allViewsResizable && viewWidth != 0 && viewHeight != 0)
    {
        state.setProperty (ids.viewWidth, static_cast<int> (viewWidth), nullptr);
        state.setProperty (ids.viewHeight, static_cast<int> (viewHeight), nullptr);
    }

    if (! saved.storedValues.empty())
    {
        juce::ValueTree stored (ids.STATE);

        for (auto& [key, value] : saved.storedValues)
        {
            auto bytes = value.serialise();
            juce::ValueTree v (ids.VALUE);
            v.setProperty (ids.key, state_detail::toJuceString (key), nullptr);
            v.setProperty (ids.value, juce::var (juce::MemoryBlock (bytes.data(), bytes.size())), nullptr);
            stored.appendChild (v, nullptr);
        }

        state.appendChild (stored, nullptr);
    }

    juce::ValueTree params (ids.PARAMS);

    for (auto& [endpointID, value] : saved.parameterValues)
    {
        juce::ValueTree param (ids.PARAM);
        param.setProperty (ids.ID, state_detail::toJuceString (endpointID), nullptr);
        param.setProperty (ids.V, static_cast<double> (value), nullptr);
        params.appendChild (param, nullptr);
    }

    state.appendChild (params, nullptr);

    destData.reset();
    juce::MemoryOutputStream out (destData, false);
    state.writeToStream (out);
    out.flush();
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::setStateInformation (const void* data, int sizeInBytes)
{
    // A null pointer or a negative size counts as no bytes.
    const size_t size = (data != nullptr && sizeInBytes > 0) ? static_cast<size_t> (sizeInBytes) : 0;

    // Only recognises a blob given twice in a row; it is no check of the content.
    const uint64_t hash = XXH64 (size != 0 ? data : nullptr, size, 1);

    if (hash == lastStateHash)
        return;

    // Remembered before parsing, so a blob that is refused is ignored next time too.
    lastStateHash = hash;

    juce::ValueTree state;     // no bytes: an invalid tree, applied like an empty state

    if (size != 0)
    {
        if (! isWellFormedValueTreeStream (data, size))
            return;

        state = juce::ValueTree::readFromData (data, size);
    }

    // Applied later on the message thread, also when called from there.
    postMessage (new NewStateMessage (std::move (state)));
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::handleMessage (const juce::Message& message)
{
    if (auto* newState = dynamic_cast<const NewStateMessage*> (&message))
        setNewState (newState->state);
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::setNewState (const juce::ValueTree& state)
{
    if (state.isValid() && ! state.hasType (ids.Trelvo))
        return;

    Patch::LoadParams params;

    try
    {
        if (! prepareManifest (params, state))
            return;
    }
    catch (const std::exception&)
    {
        // The manifest cannot be read: the state is dropped before anything changes.
        return;
    }

    // The editor size: only resizable views keep one (judged on the manifest in
    // use now, not the one just prepared).
    if (! state_detail::allCurrentViewsResizable (*patch))
    {
        savedViewWidth = 0;
        savedViewHeight = 0;
    }
    else
    {
        if (auto* w = state.getPropertyPointer (ids.viewWidth); w != nullptr && w->isInt())
            savedViewWidth = static_cast<int> (*w);

        if (auto* h = state.getPropertyPointer (ids.viewHeight); h != nullptr && h->isInt())
            savedViewHeight = static_cast<int> (*h);
    }

    // Stored values; keys the tree does not mention keep theirs.
    auto stored = state.getChildWithName (ids.STATE);

    for (const auto& child : stored)
    {
        if (! child.hasType (ids.VALUE))
            continue;

        auto* key = child.getPropertyPointer (ids.key);
        auto* value = child.getPropertyPointer (ids.value);

        if (key == nullptr || ! key->isString() || key->toString().isEmpty()
             || value == nullptr || value->isVoid())
            continue;

        kit::value::Value converted;

        try
        {
            converted = convertVarToValue (*value);
        }
        catch (const std::exception&)
        {
            continue;   // not a value this runtime can read back
        }

        patch->setStoredStateValue (key->toString().toStdString(), converted);
    }

    if (getSampleRate() > 0)
        pushPlaybackParams (getSampleRate(), static_cast<uint32_t> (std::max (0, getBlockSize())));

    patch->loadPatch (params, true);
}

template <typename DerivedType>
kit::value::Value JUCEPluginBase<DerivedType>::convertVarToValue (const juce::var& v)
{
    if (v.isVoid() || v.isUndefined())
        return kit::value::createVoid();

    if (v.isString())
        return kit::value::createString (v.toString().toStdString());

    if (v.isBool())
        return kit::value::createBool (static_cast<bool> (v));

    if (v.isInt() || v.isInt64())
        return kit::value::createInt64 (static_cast<juce::int64> (v));

    if (v.isDouble())
        return kit::value::createFloat64 (static_cast<double> (v));

    if (v.isBinaryData())
    {
        auto* block = v.getBinaryData();
        return kit::value::Value::deserialise (block->getData(), block->getSize());
    }

    // Before isObject(): a JUCE array also counts as an object.
    if (auto* array = v.getArray())
    {
        auto result = kit::value::createEmptyArray();

        for (auto& element : *array)
            result.addArrayElement (convertVarToValue (element));

        return result;
    }

    if (v.isObject())
        return kit::json::parse (juce::JSON::toString (v, true, 15).toStdString());

    return kit::value::createVoid();
}

//==============================================================================
// The one instantiation: the members defined in this file, one by one (the
// class itself is instantiated with the members of plugin/juce_plugin_base.cpp).
using VeltanePluginBase = JUCEPluginBase<GeneratedPlugin<Veltane>>;
template void VeltanePluginBase::getStateInformation (juce::MemoryBlock&);
template void VeltanePluginBase::setStateInformation (const void*, int);
template void VeltanePluginBase::handleMessage (const juce::Message&);
template void VeltanePluginBase::setNewState (const juce::ValueTree&);
template kit::value::Value VeltanePluginBase::convertVarToValue (const juce::var&);

} // namespace trel::plugin
