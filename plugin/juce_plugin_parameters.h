#pragma once

// Host parameters of JUCEPluginBase: one juce::HostedAudioProcessorParameter per
// patch parameter, created once (on the first renderer that has parameters),
// arranged in groups from the "group" annotations, and afterwards only rebound
// by position whenever a new renderer brings new trel::PatchParameter objects.
//
// Threads. Binding, rebinding, detaching and the tree build run on the message
// thread. The host calls setValue and the getters from any thread, the audio
// thread included, and the patch parameter calls back (onValueChange) on
// whatever thread set it. So that a host thread never meets a half-rebound or
// freed patch parameter:
//  - the host-facing calls read the bound patch parameter through an atomic
//    pointer, announcing themselves on a reader count while they use it; a
//    rebind swaps the pointer and keeps the old patch parameter alive until it
//    has seen the reader count at zero after the swap, so the last reference is
//    always dropped on the message thread, never on a host thread;
//  - the callbacks installed on a patch parameter are never rewritten while
//    bound: they reach the host parameter through a small shared link whose
//    target pointer detaching clears, so a callback running on another thread
//    never races with the std::function being replaced.
// Nothing on these paths allocates or takes a lock of ours; JUCE's listener
// notification takes the parameter's listener lock, as it does for any JUCE
// parameter.

#include "patch/patch_parameter.h"
#include "patch/patch_renderer.h"
#include "plugin/juce_plugin_base.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace trel::plugin
{

namespace parameter_detail
{

    inline float normalise (float value, const PatchParameterProperties& p) noexcept
    {
        return getProportionOfRange (value, p.min, p.max);
    }

    /// The first maxLength characters of a text; a length of 0 or below leaves it whole.
    inline juce::String cutToLength (const juce::String& text, int maxLength)
    {
        if (maxLength > 0 && text.length() > maxLength)
            return text.substring (0, maxLength);

        return text;
    }

    inline juce::String toJuceString (const std::string& s)
    {
        return juce::String::fromUTF8 (s.data(), static_cast<int> (s.size()));
    }
}

//==============================================================================
template <typename DerivedType>
class JUCEPluginBase<DerivedType>::Parameter : public juce::HostedAudioProcessorParameter
{
public:
    explicit Parameter (juce::String endpointID)
        : juce::HostedAudioProcessorParameter (1),
          paramID (std::move (endpointID)),
          link (std::make_shared<CallbackLink>())
    {
    }

    ~Parameter() override
    {
        detach();

        // A callback that was already past the link's target check on another
        // thread may still be using this object: let it finish first.
        while (link->callsInProgress.load (std::memory_order_seq_cst) != 0)
            std::this_thread::yield();

        boundParam.store (nullptr, std::memory_order_seq_cst);

        while (activeReaders.load (std::memory_order_seq_cst) != 0)
            std::this_thread::yield();

        retired.clear();
        patchParam.reset();
    }

    //==============================================================================
    float getValue() const override
    {
        const Reader r (*this);

        if (r.param == nullptr)
            return 0.0f;

        return parameter_detail::normalise (r.param->lastValue.load (std::memory_order_relaxed), r.param->properties);
    }

    void setValue (float newValue) override
    {
        const Reader r (*this);

        if (r.param == nullptr)
            return;

        const auto& p = r.param->properties;
        // The patch parameter snaps and clamps; a refused value (not finite) is ignored.
        r.param->setValue (p.min + newValue * (p.max - p.min), false, -1, 0);
    }

    float getDefaultValue() const override
    {
        const Reader r (*this);

        if (r.param == nullptr)
            return 0.0f;

        return parameter_detail::normalise (r.param->properties.init, r.param->properties);
    }

    juce::String getName (int maximumStringLength) const override
    {
        const Reader r (*this);

        if (r.param == nullptr)
            return "unknown";

        if (maximumStringLength == 0)
            return {};

        return parameter_detail::cutToLength (parameter_detail::toJuceString (r.param->properties.name), maximumStringLength);
    }

    juce::String getLabel() const override
    {
        const Reader r (*this);
        return r.param != nullptr ? parameter_detail::toJuceString (r.param->properties.unit) : juce::String();
    }

    int getNumSteps() const override
    {
        constexpr int continuous = std::numeric_limits<int>::max();
        const Reader r (*this);

        if (r.param == nullptr)
            return continuous;

        // The same count the patch parameter snaps to: a discrete parameter whose
        // range holds less than one step stays continuous there, and so here.
        if (auto n = r.param->properties.getNumSteps())
            return *n < static_cast<uint64_t> (continuous) ? static_cast<int> (*n) : continuous;

        return continuous;
    }

    bool isDiscrete() const override
    {
        const Reader r (*this);
        return r.param != nullptr && r.param->properties.discrete;
    }

    bool isBoolean() const override
    {
        const Reader r (*this);
        return r.param != nullptr && r.param->properties.boolean;
    }

    juce::String getText (float normalisedValue, int maximumStringLength) const override
    {
        const Reader r (*this);

        if (r.param == nullptr)
            return "0";

        const auto& p = r.param->properties;
        auto value = p.snapAndConstrainValue (p.min + normalisedValue * (p.max - p.min));
        return parameter_detail::cutToLength (parameter_detail::toJuceString (p.formatValue (value)), maximumStringLength);
    }

    float getValueForText (const juce::String& text) const override
    {
        const Reader r (*this);

        if (r.param == nullptr)
            return 0.0f;

        const auto& p = r.param->properties;
        auto value = p.getStringAsValue (text.toStdString()).value_or (p.init);
        return parameter_detail::normalise (value, p);
    }

    bool isAutomatable() const override
    {
        const Reader r (*this);
        return r.param == nullptr || r.param->properties.automatable;
    }

    bool isMetaParameter() const override
    {
        const Reader r (*this);
        return r.param != nullptr && r.param->properties.hidden;
    }

    Category getCategory() const override
    {
        return genericParameter;
    }

    juce::StringArray getAllValueStrings() const override
    {
        juce::StringArray names;
        const Reader r (*this);

        if (r.param != nullptr)
            for (auto& option : r.param->properties.options)
                names.add (parameter_detail::toJuceString (option));

        return names;
    }

    juce::String getParameterID() const override
    {
        return paramID;
    }

    //==============================================================================
    /// Binds this host parameter to p (message thread). Returns false, doing
    /// nothing, when p is the object already bound.
    bool setPatchParam (std::shared_ptr<PatchParameter> p)
    {
        if (p == patchParam)
            return false;

        detach();

        // A fresh link per binding: the old patch parameter keeps its own, now
        // without a target, so nothing it still receives reaches this parameter.
        link = std::make_shared<CallbackLink>();

        if (p != nullptr)
        {
            // p is not yet reachable from any host thread (boundParam still names
            // the old one), so its callbacks can be written here safely.
            auto* source = p.get();
            auto l = link;

            p->onValueChange = [l, source] (float newValue)
            {
                l->call ([source, newValue] (Parameter& target)
                {
                    target.sendValueChangedMessageToListeners (parameter_detail::normalise (newValue, source->properties));
                });
            };

            p->onGestureBegin = [l] { l->call ([] (Parameter& target) { target.beginChangeGesture(); }); };
            p->onGestureEnd   = [l] { l->call ([] (Parameter& target) { target.endChangeGesture(); }); };

            link->target.store (this, std::memory_order_seq_cst);
        }

        auto old = std::exchange (patchParam, std::move (p));
        boundParam.store (patchParam.get(), std::memory_order_seq_cst);

        if (old != nullptr)
            retired.push_back (std::move (old));

        releaseRetiredParams();
        return true;
    }

    /// Stops the bound patch parameter's value changes and gestures from reaching
    /// this host parameter (message thread). patchParam stays bound.
    void detach()
    {
        if (link != nullptr)
            link->target.store (nullptr, std::memory_order_seq_cst);
    }

    /// Drops the patch parameters this one was bound to before, once no host
    /// thread can still be using one (message thread). Called at every rebind.
    void releaseRetiredParams()
    {
        if (! retired.empty() && activeReaders.load (std::memory_order_seq_cst) == 0)
            retired.clear();
    }

    /// The number of earlier patch parameters still waiting to be released.
    size_t getNumRetiredParams() const noexcept      { return retired.size(); }

    //==============================================================================
    /// The bound patch parameter; empty only before the first binding. Written and
    /// read on the message thread only: host threads go through boundParam.
    std::shared_ptr<PatchParameter> patchParam;
    /// The endpoint ID of the patch parameter this was created for; never changes.
    const juce::String paramID;

private:
    //==============================================================================
    // The way from a patch parameter's callbacks back to this host parameter.
    struct CallbackLink
    {
        std::atomic<Parameter*> target { nullptr };
        std::atomic<uint32_t> callsInProgress { 0 };

        template <typename Fn>
        void call (Fn&& fn)
        {
            callsInProgress.fetch_add (1, std::memory_order_seq_cst);

            if (auto* t = target.load (std::memory_order_seq_cst))
                fn (*t);

            callsInProgress.fetch_sub (1, std::memory_order_release);
        }
    };

    // A host-thread use of the bound patch parameter. The count goes up before
    // the pointer is read, so a rebind that afterwards sees it at zero knows that
    // every reader that could hold the old pointer has finished.
    struct Reader
    {
        explicit Reader (const Parameter& p) noexcept : owner (p)
        {
            owner.activeReaders.fetch_add (1, std::memory_order_seq_cst);
            param = owner.boundParam.load (std::memory_order_seq_cst);
        }

        ~Reader()
        {
            owner.activeReaders.fetch_sub (1, std::memory_order_release);
        }

        Reader (const Reader&) = delete;
        Reader& operator= (const Reader&) = delete;

        const Parameter& owner;
        PatchParameter* param = nullptr;
    };

    std::atomic<PatchParameter*> boundParam { nullptr };
    mutable std::atomic<uint32_t> activeReaders { 0 };
    std::vector<std::shared_ptr<PatchParameter>> retired;   // message thread only
    std::shared_ptr<CallbackLink> link;                     // message thread only

    JUCE_DECLARE_NON_COPYABLE (Parameter)
};

//==============================================================================
template <typename DerivedType>
struct JUCEPluginBase<DerivedType>::ParameterTreeBuilder
{
    /// The group for `name` below parent (whose path is parentPath), made and
    /// appended to parent the first time its path is asked for during this build.
    /// A name with slashes makes one nested group per segment.
    juce::AudioProcessorParameterGroup& getOrCreateGroup (juce::AudioProcessorParameterGroup& parent,
                                                          const juce::String& parentPath,
                                                          const juce::String& name)
    {
        const auto key = parentPath + "/" + name;

        if (auto found = groups.find (key); found != groups.end())
            return *found->second;

        const int slash = name.indexOfChar ('/');

        if (slash < 0)
        {
            auto group = std::make_unique<juce::AudioProcessorParameterGroup> (key, name, "/");
            auto& result = *group;
            parent.addChild (std::move (group));
            groups[key] = &result;
            return result;
        }

        const auto head = name.substring (0, slash);
        auto& headGroup = getOrCreateGroup (parent, parentPath, head);
        return getOrCreateGroup (headGroup, parentPath + "/" + head, name.substring (slash + 1));
    }

    std::map<juce::String, juce::AudioProcessorParameterGroup*> groups;
};

//==============================================================================
template <typename DerivedType>
void JUCEPluginBase<DerivedType>::createParameterTree()
{
    juce::AudioProcessorParameterGroup root;
    ParameterTreeBuilder builder;

    if (auto renderer = patch->renderer)
    {
        for (auto& patchParam : renderer->parameterList)
        {
            if (patchParam == nullptr)
                continue;

            auto param = std::make_unique<Parameter> (parameter_detail::toJuceString (patchParam->properties.endpointID));
            auto* raw = param.get();
            const auto groupPath = parameter_detail::toJuceString (patchParam->properties.group);

            if (groupPath.isEmpty())
                root.addChild (std::move (param));
            else
                builder.getOrCreateGroup (root, {}, groupPath).addChild (std::move (param));

            hostParameters.push_back (raw);
            raw->setPatchParam (patchParam);
        }
    }

    setHostedParameterTree (std::move (root));
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::handlePatchChange()
{
    auto renderer = patch->renderer;

    int newLatency = 0;

    if (renderer != nullptr)
    {
        // Truncated like any latency; a value no int can hold counts as none.
        const double latency = renderer->latency;

        if (std::isfinite (latency) && latency > 0)
            newLatency = latency < static_cast<double> (std::numeric_limits<int>::max())
                           ? static_cast<int> (latency) : std::numeric_limits<int>::max();
    }

    const bool latencyChanged = newLatency != getLatencySamples();
    bool parameterInfoChanged = false;

    if (hostParameters.empty() && renderer != nullptr && ! renderer->parameterList.empty())
        createParameterTree();

    if (renderer != nullptr)
    {
        const auto& params = renderer->parameterList;
        const auto count = std::min (params.size(), hostParameters.size());

        for (size_t i = 0; i < count; ++i)
            if (hostParameters[i]->setPatchParam (params[i]))
                parameterInfoChanged = true;
    }

    // Earlier bindings that a host thread still held at their rebind can go now.
    for (auto* p : hostParameters)
        p->releaseRetiredParams();

    if (latencyChanged)
        setLatencySamples (newLatency);

    if (auto* editor = dynamic_cast<Editor*> (getActiveEditor()))
        editor->onPatchChanged (true);

    updateHostDisplay (juce::AudioProcessorListener::ChangeDetails()
                         .withLatencyChanged (latencyChanged)
                         .withParameterInfoChanged (parameterInfoChanged)
                         .withProgramChanged (false)
                         .withNonParameterStateChanged (true));

    if (afterPatchChange)
        afterPatchChange (*this);
}

} // namespace trel::plugin
