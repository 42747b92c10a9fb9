// Host parameters of JUCEPluginBase (plugin/juce_plugin_parameters.h): the
// host-facing answers, binding and rebinding, the group tree and the
// patch-change handling.

#include "plugin/juce_plugin_parameters.h"

#include "patch/patch_renderer.h"
#include "plugin/generated_plugin.h"
#include "plugin/juce_plugin_editor.h"
#include "plugin/veltane_patch.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <utility>

namespace trel::plugin
{

namespace parameter_detail
{
namespace
{

    float normalise (float value, const PatchParameterProperties& p) noexcept
    {
        return getProportionOfRange (value, p.min, p.max);
    }

    /// The first maxLength characters of a text; a length of 0 or below leaves it whole.
    juce::String cutToLength (const juce::String& text, int maxLength)
    {
        if (maxLength > 0 && text.length() > maxLength)
            return text.substring (0, maxLength);

        return text;
    }

    juce::String toJuceString (const std::string& s)
    {
        return juce::String::fromUTF8 (s.data(), static_cast<int> (s.size()));
    }

    /// True when a host sees the two alike: the same name, unit, group, range,
    /// default, steps, options, flags and value texts. The ramp length is the
    /// performer's business and shows nowhere.
    bool looksTheSameToHost (const PatchParameterProperties& a, const PatchParameterProperties& b)
    {
        auto same = [] (float x, float y) { return x == y || (std::isnan (x) && std::isnan (y)); };

        return a.endpointID == b.endpointID && a.name == b.name && a.unit == b.unit && a.group == b.group
            && same (a.min, b.min) && same (a.max, b.max) && same (a.step, b.step) && same (a.init, b.init)
            && a.options == b.options && a.isEvent == b.isEvent && a.boolean == b.boolean
            && a.automatable == b.automatable && a.hidden == b.hidden && a.discrete == b.discrete
            && a.integerOnly == b.integerOnly;
    }
}
}

//==============================================================================
template <typename DerivedType>
JUCEPluginBase<DerivedType>::Parameter::Parameter (juce::String endpointID)
    : juce::HostedAudioProcessorParameter (1),
      paramID (std::move (endpointID)),
      link (std::make_shared<CallbackLink>())
{
}

template <typename DerivedType>
JUCEPluginBase<DerivedType>::Parameter::~Parameter()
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

template <typename DerivedType>
float JUCEPluginBase<DerivedType>::Parameter::getValue() const
{
    const Reader r (*this);

    if (r.param == nullptr)
        return 0.0f;

    return parameter_detail::normalise (r.param->lastValue.load (std::memory_order_relaxed), r.param->properties);
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::Parameter::setValue (float newValue)
{
    const Reader r (*this);

    if (r.param == nullptr)
        return;

    const auto& p = r.param->properties;
    // The patch parameter snaps and clamps; a refused value (not finite) is ignored.
    r.param->setValue (p.min + newValue * (p.max - p.min), false, -1, 0);
}

template <typename DerivedType>
float JUCEPluginBase<DerivedType>::Parameter::getDefaultValue() const
{
    const Reader r (*this);

    if (r.param == nullptr)
        return 0.0f;

    return parameter_detail::normalise (r.param->properties.init, r.param->properties);
}

template <typename DerivedType>
juce::String JUCEPluginBase<DerivedType>::Parameter::getName (int maximumStringLength) const
{
    const Reader r (*this);

    if (r.param == nullptr)
        return "unknown";

    if (maximumStringLength == 0)
        return {};

    return parameter_detail::cutToLength (parameter_detail::toJuceString (r.param->properties.name), maximumStringLength);
}

template <typename DerivedType>
juce::String JUCEPluginBase<DerivedType>::Parameter::getLabel() const
{
    const Reader r (*this);
    return r.param != nullptr ? parameter_detail::toJuceString (r.param->properties.unit) : juce::String();
}

template <typename DerivedType>
int JUCEPluginBase<DerivedType>::Parameter::getNumSteps() const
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

template <typename DerivedType>
bool JUCEPluginBase<DerivedType>::Parameter::isDiscrete() const
{
    const Reader r (*this);
    return r.param != nullptr && r.param->properties.discrete;
}

template <typename DerivedType>
bool JUCEPluginBase<DerivedType>::Parameter::isBoolean() const
{
    const Reader r (*this);
    return r.param != nullptr && r.param->properties.boolean;
}

template <typename DerivedType>
juce::String JUCEPluginBase<DerivedType>::Parameter::getText (float normalisedValue, int maximumStringLength) const
{
    const Reader r (*this);

    if (r.param == nullptr)
        return "0";

    const auto& p = r.param->properties;
    auto value = p.snapAndConstrainValue (p.min + normalisedValue * (p.max - p.min));
    return parameter_detail::cutToLength (parameter_detail::toJuceString (p.formatValue (value)), maximumStringLength);
}

template <typename DerivedType>
float JUCEPluginBase<DerivedType>::Parameter::getValueForText (const juce::String& text) const
{
    const Reader r (*this);

    if (r.param == nullptr)
        return 0.0f;

    const auto& p = r.param->properties;
    auto value = p.getStringAsValue (text.toStdString()).value_or (p.init);
    return parameter_detail::normalise (value, p);
}

template <typename DerivedType>
bool JUCEPluginBase<DerivedType>::Parameter::isAutomatable() const
{
    const Reader r (*this);
    return r.param == nullptr || r.param->properties.automatable;
}

template <typename DerivedType>
bool JUCEPluginBase<DerivedType>::Parameter::isMetaParameter() const
{
    const Reader r (*this);
    return r.param != nullptr && r.param->properties.hidden;
}

template <typename DerivedType>
juce::AudioProcessorParameter::Category JUCEPluginBase<DerivedType>::Parameter::getCategory() const
{
    return genericParameter;
}

template <typename DerivedType>
juce::StringArray JUCEPluginBase<DerivedType>::Parameter::getAllValueStrings() const
{
    juce::StringArray names;
    const Reader r (*this);

    if (r.param != nullptr)
        for (auto& option : r.param->properties.options)
            names.add (parameter_detail::toJuceString (option));

    return names;
}

template <typename DerivedType>
juce::String JUCEPluginBase<DerivedType>::Parameter::getParameterID() const
{
    return paramID;
}

template <typename DerivedType>
bool JUCEPluginBase<DerivedType>::Parameter::setPatchParam (std::shared_ptr<PatchParameter> p)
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

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::Parameter::detach()
{
    if (link != nullptr)
        link->target.store (nullptr, std::memory_order_seq_cst);
}

template <typename DerivedType>
void JUCEPluginBase<DerivedType>::Parameter::releaseRetiredParams()
{
    if (! retired.empty() && activeReaders.load (std::memory_order_seq_cst) == 0)
        retired.clear();
}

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

    if (auto renderer = patch->getRenderer())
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
    auto renderer = patch->getRenderer();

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

    // Every new renderer brings new patch parameter objects, mostly with the
    // same properties and values as the ones before (a rebuild for a new
    // sample rate, a reloaded patch that kept its parameters). The host hears
    // only of what it can see: information when a name, range, flag, step,
    // option or the count changed, values when a value differs from the one
    // it could read before. Telling it of a change that did not happen is not
    // harmless: a host that compares the values it keeps with the plug-in's at
    // a value rescan takes every difference for the plug-in's own change, and
    // marks its session modified.
    bool parameterInfoChanged = false;
    bool parameterValuesChanged = false;

    if (hostParameters.empty() && renderer != nullptr && ! renderer->parameterList.empty())
    {
        createParameterTree();
        boundParameterCount = renderer->parameterList.size();
    }

    if (renderer != nullptr)
    {
        const auto& params = renderer->parameterList;
        const auto count = std::min (params.size(), hostParameters.size());

        if (params.size() != boundParameterCount)
            parameterInfoChanged = true;

        boundParameterCount = params.size();

        for (size_t i = 0; i < count; ++i)
        {
            auto& hostParam = *hostParameters[i];
            const auto previous = hostParam.patchParam;
            const auto valueBefore = hostParam.getValue();

            if (! hostParam.setPatchParam (params[i]))
                continue;

            if (previous == nullptr || params[i] == nullptr
                 || ! parameter_detail::looksTheSameToHost (previous->properties, params[i]->properties))
                parameterInfoChanged = true;

            if (const auto valueAfter = hostParam.getValue();
                valueAfter != valueBefore && ! (std::isnan (valueAfter) && std::isnan (valueBefore)))
                parameterValuesChanged = true;
        }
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
                         .withProgramChanged (parameterValuesChanged)
                         .withNonParameterStateChanged (true));

    if (afterPatchChange)
        afterPatchChange (*this);
}

//==============================================================================
// The one instantiation: the members defined in this file, one by one (the
// class itself is instantiated with the members of plugin/juce_plugin_base.cpp).
using VeltanePluginBase = JUCEPluginBase<GeneratedPlugin<Veltane>>;
template VeltanePluginBase::Parameter::Parameter (juce::String);
template VeltanePluginBase::Parameter::~Parameter();
template float VeltanePluginBase::Parameter::getValue() const;
template void VeltanePluginBase::Parameter::setValue (float);
template float VeltanePluginBase::Parameter::getDefaultValue() const;
template juce::String VeltanePluginBase::Parameter::getName (int) const;
template juce::String VeltanePluginBase::Parameter::getLabel() const;
template int VeltanePluginBase::Parameter::getNumSteps() const;
template bool VeltanePluginBase::Parameter::isDiscrete() const;
template bool VeltanePluginBase::Parameter::isBoolean() const;
template juce::String VeltanePluginBase::Parameter::getText (float, int) const;
template float VeltanePluginBase::Parameter::getValueForText (const juce::String&) const;
template bool VeltanePluginBase::Parameter::isAutomatable() const;
template bool VeltanePluginBase::Parameter::isMetaParameter() const;
template juce::AudioProcessorParameter::Category VeltanePluginBase::Parameter::getCategory() const;
template juce::StringArray VeltanePluginBase::Parameter::getAllValueStrings() const;
template juce::String VeltanePluginBase::Parameter::getParameterID() const;
template bool VeltanePluginBase::Parameter::setPatchParam (std::shared_ptr<PatchParameter>);
template void VeltanePluginBase::Parameter::detach();
template void VeltanePluginBase::Parameter::releaseRetiredParams();
template void VeltanePluginBase::createParameterTree();
template void VeltanePluginBase::handlePatchChange();

} // namespace trel::plugin
