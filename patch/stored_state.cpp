// The patch's store of named values (the page's own settings, saved with the
// host's state) and the full stored state document that also carries the
// parameters that differ from their initial values.
//
// Everything here runs on the message thread; the store has no lock.

#include "patch/client_values.h"
#include "patch/patch.h"
#include "patch/patch_parameter.h"
#include "patch/patch_renderer.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace trel
{

namespace
{
    // Deep equality: the same type (class names and member names included),
    // equal packed bytes for numbers, and equal texts for strings. Comparing
    // the packed bytes of strings would compare dictionary handles, which say
    // nothing about the texts.
    bool isUnchanged (const std::unordered_map<std::string, kit::value::Value>& store,
                      const std::string& key, const kit::value::ValueView& newValue)
    {
        auto found = store.find (key);

        if (newValue.isVoid())
            return found == store.end();

        if (found == store.end())
            return false;

        try
        {
            return found->second.getView() == newValue;
        }
        catch (const kit::value::Error&)
        {
            return false;
        }
    }

    kit::value::Value makeStateKeyValue (const std::string& key, const kit::value::ValueView& value)
    {
        auto message = kit::value::createObject ({});
        message.addMember ("key", std::string_view (key));
        message.addMember ("value", value);
        return message;
    }

    // lastValue differs from init; a NaN on either side counts as a difference.
    bool differsFromInit (const PatchParameter& p)
    {
        return ! (p.getValue() == p.properties.init);
    }
}

//==============================================================================
void Patch::setStoredStateValue (const std::string& key, const kit::value::ValueView& value)
{
    if (isUnchanged (storedValues, key, value))
        return;

    // The store is saved in the host's state in the kit's binary form: a value
    // that form cannot hold would be written and then lost on restore, so it
    // is refused here and the key keeps what it held.
    try
    {
        value.getType().checkSerialisable();
    }
    catch (const kit::value::Error& e)
    {
        std::fprintf (stderr, "Stored value \"%s\" refused: %s\n", key.c_str(), e.what());
        return;
    }

    {
        // A host may save the state on a thread of its own meanwhile.
        const std::scoped_lock lock (savedStateLock);

        if (value.isVoid())
            storedValues.erase (key);
        else
            storedValues.insert_or_assign (key, kit::value::Value (value));
    }

    sendStoredStateValueToViews (key);

    if (onStoredStateChanged)
        onStoredStateChanged();
}

void Patch::sendStoredStateValueToViews (const std::string& key) const
{
    if (key.empty())
        return;

    auto found = storedValues.find (key);

    // Copied: a view receiving the message may change the store.
    auto message = makeStateKeyValue (key, found != storedValues.end() ? found->second.getView()
                                                                       : kit::value::ValueView());
    broadcastMessageToViews ("state_key_value", message);
}

//==============================================================================
Patch::SavedState Patch::getSavedState() const
{
    SavedState state;
    std::shared_ptr<PatchRenderer> current;

    {
        const std::scoped_lock lock (savedStateLock);
        current = renderer;

        state.storedValues.reserve (storedValues.size());

        for (auto& [key, value] : storedValues)
            state.storedValues.emplace_back (key, value);

        auto& manifest = current != nullptr ? current->manifest : lastLoad.manifest;
        state.allViewsResizable = std::all_of (manifest.views.begin(), manifest.views.end(),
                                               [] (const PatchManifest::View& v) { return v.isResizable(); });
    }

    // An installed renderer's parameter list never changes, and the reference
    // taken above keeps it alive while its values are read.
    if (current != nullptr)
    {
        state.parameterValues.reserve (current->parameterList.size());

        for (auto& p : current->parameterList)
            if (p != nullptr)
                state.parameterValues.emplace_back (p->properties.endpointID, p->lastValue.load (std::memory_order_relaxed));
    }

    return state;
}

kit::value::Value Patch::getFullStoredState() const
{
    auto values = kit::value::createObject ({});

    for (auto& [key, value] : storedValues)
        values.addMember (key, value);

    auto parameters = kit::value::createEmptyArray();

    if (auto r = renderer)
    {
        for (auto& param : r->parameterList)
        {
            if (param == nullptr || ! differsFromInit (*param))
                continue;

            auto element = kit::value::createObject ({});
            element.addMember ("name", std::string_view (param->properties.endpointID));
            element.addMember ("value", param->getValue());
            parameters.addArrayElement (element);
        }
    }

    auto state = kit::value::createObject ({});
    state.addMember ("parameters", parameters);
    state.addMember ("values", values);
    return state;
}

void Patch::setFullStoredState (const kit::value::ValueView& state)
{
    if (! state.isObject())
        return;

    if (auto r = renderer)
    {
        std::unordered_map<EndpointID, float> listedValues;
        auto list = state["parameters"];

        if (list.isArray())
        {
            for (uint32_t i = 0; i < list.size(); ++i)
            {
                auto element = list[i];

                if (! element.isObject())
                    continue;

                auto name = client_values::readString (element["name"]);
                auto value = element["value"];

                // Only real numbers count: a bool, a string or a missing value does not.
                if (! name || name->empty() || ! (value.isInt() || value.isFloat()))
                    continue;

                // Held within the float range (a NaN stays NaN and is refused by the parameter).
                const double limit = std::numeric_limits<float>::max();
                listedValues.insert_or_assign (std::string (*name), static_cast<float> (std::clamp (value.get<double>(), -limit, limit)));
            }
        }

        // Every parameter the document does not list goes back to its initial value.
        auto parameters = r->parameterList;

        for (auto& param : parameters)
        {
            if (param == nullptr)
                continue;

            auto found = listedValues.find (param->properties.endpointID);
            param->setValue (found != listedValues.end() ? found->second : param->properties.init, true, -1, 10);
        }
    }

    std::unordered_set<std::string> keysToRemove;

    for (auto& entry : storedValues)
        keysToRemove.insert (entry.first);

    auto values = state["values"];

    if (values.isObject())
    {
        for (uint32_t i = 0; i < values.size(); ++i)
        {
            auto member = values.getObjectMemberAt (i);
            std::string key (member.name);
            setStoredStateValue (key, member.value);
            keysToRemove.erase (key);
        }
    }

    // The document replaces the whole store: keys it does not name go.
    for (auto& key : keysToRemove)
        setStoredStateValue (key, {});
}

void Patch::clearAllStoredStateValues()
{
    std::vector<std::string> keys;
    keys.reserve (storedValues.size());

    for (auto& entry : storedValues)
        keys.push_back (entry.first);

    for (auto& key : keys)
    {
        {
            const std::scoped_lock lock (savedStateLock);
            storedValues.erase (key);
        }

        sendStoredStateValueToViews (key);
    }

    if (! keys.empty() && onStoredStateChanged)
        onStoredStateChanged();
}

} // namespace trel
