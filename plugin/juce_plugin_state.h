#pragma once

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
// A blob is outside input. JUCE's ValueTree reader trusts the counts and sizes
// inside the stream: a corrupt one can make it loop for billions of iterations
// or ask for gigabytes. So every blob is first walked within its own bounds by
// isWellFormedValueTreeStream, and one that fails is refused without touching
// the current state.

#include "kit/json.h"
#include "kit/value.h"
#include "patch/patch.h"
#include "patch/patch_parameter.h"
#include "patch/patch_renderer.h"
#include "plugin/juce_plugin_base.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <xxhash.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <vector>

namespace trel::plugin
{

//==============================================================================
/// Walks JUCE's ValueTree binary stream format without trusting any count in it:
///   tree     = type name (zero-terminated, not empty), property count,
///              count x (name (zero-terminated, not empty), var), child count,
///              count x tree
///   var      = size (compressed int), then, when size > 0, a type byte and
///              size - 1 bytes of content whose length must fit the type
///   count    = compressed int: a byte n (0..4) and n little-endian bytes
/// Every count and size is checked against the bytes that remain, nesting (of
/// trees and of arrays inside vars) is limited to maxDepth, negative numbers and
/// unknown var types are refused. A stream that passes can be read by
/// juce::ValueTree::readFromStream in time and memory proportional to its size,
/// and reads back exactly the structure walked here. Bytes after the root tree
/// are allowed (JUCE's reader ignores them).
class ValueTreeStreamCheck
{
public:
    static constexpr int maxDepth = 64;

    static bool isWellFormed (const void* data, size_t size) noexcept
    {
        if (data == nullptr || size == 0)
            return false;

        ValueTreeStreamCheck check (static_cast<const uint8_t*> (data), size);
        return check.checkTree (0);
    }

private:
    ValueTreeStreamCheck (const uint8_t* data, size_t size) noexcept
        : pos (data), end (data + size) {}

    const uint8_t* pos;
    const uint8_t* end;

    size_t remaining() const noexcept     { return static_cast<size_t> (end - pos); }

    // JUCE's var stream markers.
    enum : uint8_t
    {
        markerInt = 1, markerBoolTrue = 2, markerBoolFalse = 3, markerDouble = 4,
        markerString = 5, markerInt64 = 6, markerArray = 7, markerBinary = 8,
        markerUndefined = 9
    };

    /// A zero-terminated string that ends before the end of the data (JUCE's
    /// reader would run on through the end, reading zeros).
    bool readString (bool& isEmpty) noexcept
    {
        const auto* start = pos;

        while (pos < end)
        {
            if (*pos++ == 0)
            {
                isEmpty = (pos - start) == 1;
                return true;
            }
        }

        return false;
    }

    bool readNonEmptyString() noexcept
    {
        bool isEmpty = true;
        return readString (isEmpty) && ! isEmpty;
    }

    /// A compressed int that JUCE reads as a non-negative int.
    bool readCount (uint32_t& result) noexcept
    {
        if (pos >= end)
            return false;

        const uint8_t sizeByte = *pos++;

        if ((sizeByte & 0x80) != 0)      // negative
            return false;

        const uint32_t numBytes = sizeByte;

        if (numBytes > 4 || numBytes > remaining())
            return false;

        uint32_t value = 0;

        for (uint32_t i = 0; i < numBytes; ++i)
            value |= static_cast<uint32_t> (pos[i]) << (8 * i);

        pos += numBytes;

        if (value > static_cast<uint32_t> (std::numeric_limits<int32_t>::max()))
            return false;

        result = value;
        return true;
    }

    bool checkTree (int depth) noexcept
    {
        if (depth > maxDepth)
            return false;

        if (! readNonEmptyString())
            return false;

        uint32_t numProperties = 0;

        // Each property takes at least 3 bytes: a one-character name, its
        // terminator and a var size.
        if (! readCount (numProperties) || numProperties > remaining() / 3)
            return false;

        for (uint32_t i = 0; i < numProperties; ++i)
            if (! readNonEmptyString() || ! checkVar (depth))
                return false;

        uint32_t numChildren = 0;

        // A child takes at least 4 bytes: a one-character type, its terminator
        // and two counts.
        if (! readCount (numChildren) || numChildren > remaining() / 4)
            return false;

        for (uint32_t i = 0; i < numChildren; ++i)
            if (! checkTree (depth + 1))
                return false;

        return true;
    }

    bool checkVar (int depth) noexcept
    {
        uint32_t size = 0;

        if (! readCount (size) || size > remaining())
            return false;

        if (size == 0)
            return true;        // void

        const uint8_t marker = *pos++;
        const size_t contentSize = size - 1;

        switch (marker)
        {
            case markerInt:         return skipExactly (contentSize, 4);
            case markerInt64:
            case markerDouble:      return skipExactly (contentSize, 8);
            case markerBoolTrue:
            case markerBoolFalse:
            case markerUndefined:   return contentSize == 0;
            case markerString:
            case markerBinary:      pos += contentSize; return true;
            case markerArray:       return checkArray (contentSize, depth + 1);
            default:                return false;
        }
    }

    bool skipExactly (size_t contentSize, size_t expected) noexcept
    {
        if (contentSize != expected)
            return false;

        pos += contentSize;
        return true;
    }

    /// An array's elements are read one after the other from the stream, so they
    /// must fill its declared content exactly.
    bool checkArray (size_t contentSize, int depth) noexcept
    {
        if (depth > maxDepth)
            return false;

        const auto* contentEnd = pos + contentSize;
        const auto* outerEnd = end;
        end = contentEnd;

        uint32_t numElements = 0;
        bool ok = readCount (numElements) && numElements <= remaining();

        for (uint32_t i = 0; ok && i < numElements; ++i)
            ok = checkVar (depth);

        ok = ok && pos == contentEnd;
        end = outerEnd;
        return ok;
    }
};

/// See ValueTreeStreamCheck.
inline bool isWellFormedValueTreeStream (const void* data, size_t size) noexcept
{
    return ValueTreeStreamCheck::isWellFormed (data, size);
}

//==============================================================================
template <typename DerivedType>
struct JUCEPluginBase<DerivedType>::NewStateMessage : public juce::Message
{
    explicit NewStateMessage (juce::ValueTree s) : state (std::move (s)) {}

    juce::ValueTree state;
};

namespace state_detail
{
    /// The manifest whose views decide whether the editor size is saved: that of
    /// the current renderer, or of the last load when there is none.
    inline const PatchManifest& getCurrentManifest (const Patch& patch)
    {
        if (auto* renderer = patch.renderer.get())
            return renderer->manifest;

        return patch.lastLoad.manifest;
    }

    inline bool allViewsResizable (const PatchManifest& manifest)
    {
        return std::all_of (manifest.views.begin(), manifest.views.end(),
                            [] (const PatchManifest::View& v) { return v.isResizable(); });
    }

    inline juce::String toJuceString (const std::string& s)
    {
        return juce::String::fromUTF8 (s.data(), static_cast<int> (s.size()));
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
    if (! state_detail::allViewsResizable (state_detail::getCurrentManifest (*patch)))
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

} // namespace trel::plugin
