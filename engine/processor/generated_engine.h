#pragma once

// The engine that wraps a compiled-in processor class. Nothing is compiled: load and link
// only flip flags, and each performer is a new instance of the processor.

#include "engine/engine.h"
#include "engine/engine_interfaces.h"
#include "kit/com.h"
#include "kit/value.h"

#include <cstdint>
#include <string>

namespace trel
{

/// The session ID named by build settings: the member "sessionID" converted to int32
/// (integers as they are, a 64-bit one truncated to its low 32 bits; floats truncated toward
/// zero and saturated to the int32 range, NaN as 0; a bool as 0 or 1; a string by the decimal
/// number at its start, saturated, 0 when none; anything else 0). 0 when absent or when the
/// settings are not an object. A result of 0 means "draw a random one".
int32_t readSessionIDSetting (const kit::value::ValueView& settings);

/// The session ID a new performer gets: readSessionIDSetting, or when that is 0,
/// (rand() & 0xFFFFF) + 1.
int32_t getSessionIDForNewPerformer (const kit::value::ValueView& settings);

/// The sample rate a new performer gets: "frequency" converted to a double by the same rules
/// (0 when absent), clamped to [1, 1000000]; 44100 when the result is not above 1.
double getFrequencyForNewPerformer (const kit::value::ValueView& settings);

//==============================================================================
template <typename ProcessorClass>
class GeneratedEngine final : public kit::com::ObjectWithAtomicRefCount<EngineInterface, GeneratedEngine<ProcessorClass>>
{
public:
    GeneratedEngine() = default;
    ~GeneratedEngine() override = default;

    /// An engine handle holding one new engine (the factory the runtime uses per build).
    static Engine create()
    {
        return Engine (kit::com::Ptr<EngineInterface>::adopt (new GeneratedEngine()));
    }

    //==============================================================================
    class Performer final : public kit::com::ObjectWithAtomicRefCount<PerformerInterface, Performer>
    {
    public:
        /// Throws std::runtime_error when the processor refuses the frequency.
        Performer (int32_t sessionIDToUse, double frequencyToUse)
            : sessionID (sessionIDToUse), frequency (frequencyToUse)
        {
            processor.initialise (sessionID, frequency);
        }

        ~Performer() override = default;

        Result setBlockSize (uint32_t numFrames) override;
        Result setInputFrames (EndpointHandle, const void* frameData, uint32_t numFrames) override;
        Result setInputValue (EndpointHandle, const void*, uint32_t) override      { return Result::ok; }
        Result addInputEvent (EndpointHandle, uint32_t typeIndex, const void* eventData) override;
        Result copyOutputValue (EndpointHandle, void* dest) override;
        Result copyOutputFrames (EndpointHandle, void* dest, uint32_t numFrames) override;
        Result iterateOutputEvents (EndpointHandle, void* context, PerformerInterface::HandleOutputEvent) override;
        Result reset() override;
        Result advance() override;

        const char* getStringForHandle (uint32_t, size_t& length) override
        {
            length = 0;
            return "";
        }

        uint32_t getXRuns() override                { return xruns; }
        uint32_t getMaximumBlockSize() override     { return ProcessorClass::maxFramesPerBlock; }
        uint32_t getEventBufferSize() override      { return ProcessorClass::eventBufferSize; }
        double getLatency() override                { return 0.0; }
        const char* getRuntimeError() override      { return nullptr; }

        ProcessorClass processor;
        uint32_t blockSize = 1;
        uint32_t xruns = 0;
        int32_t sessionID = 0;
        double frequency = 0;
    };

    //==============================================================================
    kit::com::String* getBuildSettings() override;
    void setBuildSettings (const char* json) override;
    kit::com::String* load (ProgramInterface*, void*, EngineInterface::HandleExternalVariable,
                            void*, EngineInterface::HandleExternalFunction) override;
    bool setExternalVariable (const char*, const void*, size_t) override    { return false; }
    void unload() override;
    kit::com::String* getProgramDetails() override;
    EndpointHandle getEndpointHandle (const char* endpointID) override;
    kit::com::String* link (CacheDatabaseInterface*) override;
    PerformerInterface* createPerformer() override;
    kit::com::String* getLastBuildLog() override                            { return nullptr; }
    bool isLoaded() override                                                { return loaded; }
    bool isLinked() override                                                { return linked; }
    void generateCode (const char*, const char*, void*, EngineInterface::HandleCodeGenOutput) override {}
    const char* getAvailableCodeGenTargetTypes() override                   { return ""; }

    BuildSettings settings;
    bool loaded = false;
    bool linked = false;
};

} // namespace trel
