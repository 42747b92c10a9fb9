#pragma once

// The counted interfaces between the patch runtime and an engine. The slot order of every
// interface is fixed: the three counting operations from kit::com::Object, then the
// operations below in declaration order, then the virtual destructor.
//
// Texts an engine returns are new kit::com::String objects with one reference, owned by the
// caller; null means "nothing".

#include "kit/com.h"
#include "kit/value.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace trel
{

/// Identifies one endpoint of a loaded program (0 = none).
using EndpointHandle = uint32_t;

/// The code a performer operation returns. Only `ok` is ever produced here: the performer's
/// failures are exceptions.
enum class Result : int32_t
{
    ok = 0
};

/// An external variable an engine asks the runtime to resolve.
struct ExternalVariable
{
    std::string name;
    kit::value::Type type;
    kit::value::Value annotation;
};

//==============================================================================
/// A program to load. Nothing in this program creates one; engines accept null.
struct ProgramInterface : public kit::com::Object
{
    virtual ~ProgramInterface() = default;
};

/// An optional compile cache offered to link(). Nothing in this program creates one.
struct CacheDatabaseInterface : public kit::com::Object
{
    virtual ~CacheDatabaseInterface() = default;
};

struct PerformerInterface;

//==============================================================================
struct EngineInterface : public kit::com::Object
{
    /// Receives one external variable's description as JSON text.
    using HandleExternalVariable = void (*) (void* context, const char* externalVariableJSON);
    /// Receives a function name and a JSON array of parameter type descriptions; returns the
    /// function's address or null.
    using HandleExternalFunction = void* (*) (void* context, const char* functionName, const char* parameterTypesJSON);
    /// Receives generated code, its length, the main class name and a message text.
    using HandleCodeGenOutput = void (*) (void* context, const char* generatedCode, size_t generatedCodeSize,
                                          const char* mainClassName, const char* messagesJSON);

    virtual kit::com::String* getBuildSettings() = 0;
    virtual void setBuildSettings (const char* json) = 0;
    virtual kit::com::String* load (ProgramInterface*,
                                    void* externalVariableContext, HandleExternalVariable,
                                    void* externalFunctionContext, HandleExternalFunction) = 0;
    virtual bool setExternalVariable (const char* name, const void* serialisedValueData, size_t serialisedValueDataSize) = 0;
    virtual void unload() = 0;
    virtual kit::com::String* getProgramDetails() = 0;
    virtual EndpointHandle getEndpointHandle (const char* endpointID) = 0;
    virtual kit::com::String* link (CacheDatabaseInterface*) = 0;
    virtual PerformerInterface* createPerformer() = 0;
    virtual kit::com::String* getLastBuildLog() = 0;
    virtual bool isLoaded() = 0;
    virtual bool isLinked() = 0;
    virtual void generateCode (const char* targetType, const char* options, void* context, HandleCodeGenOutput) = 0;
    virtual const char* getAvailableCodeGenTargetTypes() = 0;

    virtual ~EngineInterface() = default;
};

//==============================================================================
struct PerformerInterface : public kit::com::Object
{
    /// Called for each output event; return false to stop the iteration.
    using HandleOutputEvent = bool (*) (void* context, EndpointHandle, uint32_t dataTypeIndex,
                                        uint32_t frameOffset, const void* valueData, uint32_t valueDataSize);

    virtual Result setBlockSize (uint32_t numFramesForNextBlock) = 0;
    virtual Result setInputFrames (EndpointHandle, const void* frameData, uint32_t numFrames) = 0;
    virtual Result setInputValue (EndpointHandle, const void* valueData, uint32_t numFramesToReachValue) = 0;
    virtual Result addInputEvent (EndpointHandle, uint32_t typeIndex, const void* eventData) = 0;
    virtual Result copyOutputValue (EndpointHandle, void* dest) = 0;
    virtual Result copyOutputFrames (EndpointHandle, void* dest, uint32_t numFramesToCopy) = 0;
    virtual Result iterateOutputEvents (EndpointHandle, void* context, HandleOutputEvent) = 0;
    virtual Result reset() = 0;
    virtual Result advance() = 0;
    virtual const char* getStringForHandle (uint32_t stringHandle, size_t& stringLength) = 0;
    virtual uint32_t getXRuns() = 0;
    virtual uint32_t getMaximumBlockSize() = 0;
    virtual uint32_t getEventBufferSize() = 0;
    virtual double getLatency() = 0;
    virtual const char* getRuntimeError() = 0;

    virtual ~PerformerInterface() = default;
};

} // namespace trel
