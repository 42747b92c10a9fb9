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
#include "plugin/juce_plugin_base.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace trel::plugin
{

template <typename DerivedType>
class JUCEPluginBase<DerivedType>::Parameter : public juce::HostedAudioProcessorParameter
{
public:
    explicit Parameter (juce::String endpointID);

    ~Parameter() override;

    //==============================================================================
    float getValue() const override;

    void setValue (float newValue) override;

    float getDefaultValue() const override;

    juce::String getName (int maximumStringLength) const override;

    juce::String getLabel() const override;

    int getNumSteps() const override;

    bool isDiscrete() const override;

    bool isBoolean() const override;

    juce::String getText (float normalisedValue, int maximumStringLength) const override;

    float getValueForText (const juce::String& text) const override;

    bool isAutomatable() const override;

    bool isMetaParameter() const override;

    Category getCategory() const override;

    juce::StringArray getAllValueStrings() const override;

    juce::String getParameterID() const override;

    //==============================================================================
    /// Binds this host parameter to p (message thread). Returns false, doing
    /// nothing, when p is the object already bound.
    bool setPatchParam (std::shared_ptr<PatchParameter> p);

    /// Stops the bound patch parameter's value changes and gestures from reaching
    /// this host parameter (message thread). patchParam stays bound.
    void detach();

    /// Drops the patch parameters this one was bound to before, once no host
    /// thread can still be using one (message thread). Called at every rebind.
    void releaseRetiredParams();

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

} // namespace trel::plugin
