#pragma once

// The parts that the tests' stand-in engines share: type descriptions, endpoint
// lists turned into a program description, the pattern their output streams
// produce, and base classes that answer every engine and performer call a test
// does not care about with the plainest result. Each stand-in derives from
// these and overrides what it records or scripts.

#include "engine/engine.h"
#include "engine/engine_interfaces.h"
#include "kit/com.h"

#include <string>
#include <string_view>
#include <vector>

namespace stub_engine
{

using trel::EndpointHandle;
using trel::Result;

inline const char* float32Type  = R"({"type": "float32"})";
inline const char* float64Type  = R"({"type": "float64"})";
inline const char* int32Type    = R"({"type": "int32"})";
inline const char* int64Type    = R"({"type": "int64"})";
inline const char* boolType     = R"({"type": "bool"})";
inline const char* stringType   = R"({"type": "string"})";
inline const char* monoFloat    = float32Type;
inline const char* stereoFloat  = R"({"type": "vector", "element": {"type": "float32"}, "size": 2})";
inline const char* stereoDouble = R"({"type": "vector", "element": {"type": "float64"}, "size": 2})";
inline const char* int32x4Type  = R"({"type": "vector", "element": {"type": "int32"}, "size": 4})";
inline const char* midiType     = R"({"type": "object", "class": "Message", "members": {"message": {"type": "int32"}}})";

/// One endpoint of a described program.
struct EndpointSpec
{
    std::string id;
    std::string kind;                 // "stream", "event", "value"
    std::string typeJSON;
    bool isInput = true;
    std::string annotationJSON = {};  // empty: no annotation
};

inline std::string endpointJSON (const EndpointSpec& e)
{
    auto s = R"({"endpointID": ")" + e.id + R"(", "endpointType": ")" + e.kind + R"(", "dataType": )" + e.typeJSON;

    if (! e.annotationJSON.empty())
        s += R"(, "annotation": )" + e.annotationJSON;

    return s + "}";
}

/// A program description listing the endpoints, inputs and outputs each in
/// their given order (so handle = position + 1, inputs first).
inline std::string describeProgram (const std::vector<EndpointSpec>& endpoints, std::string_view mainProcessor)
{
    auto list = [&] (bool inputs)
    {
        std::string s = "[";

        for (auto& e : endpoints)
            if (e.isInput == inputs)
                s += (s.size() > 1 ? "," : "") + endpointJSON (e);

        return s + "]";
    };

    return R"({"mainProcessor": ")" + std::string (mainProcessor) + R"(", "inputs": )" + list (true)
             + R"(, "outputs": )" + list (false) + "}";
}

/// What the stand-ins write to output stream endpoint h, channel c, frame f of
/// each piece: h * 1000 + c * 100 + f.
inline float outputSample (EndpointHandle h, uint32_t channel, uint32_t frame)
{
    return static_cast<float> (h * 1000 + channel * 100 + frame);
}

//==============================================================================
/// A performer that accepts everything and produces nothing.
template <typename Derived>
class PerformerStub : public kit::com::ObjectWithAtomicRefCount<trel::PerformerInterface, Derived>
{
public:
    using HandleOutputEvent = trel::PerformerInterface::HandleOutputEvent;

    Result setBlockSize (uint32_t) override                                   { return Result::ok; }
    Result setInputFrames (EndpointHandle, const void*, uint32_t) override    { return Result::ok; }
    Result setInputValue (EndpointHandle, const void*, uint32_t) override     { return Result::ok; }
    Result addInputEvent (EndpointHandle, uint32_t, const void*) override     { return Result::ok; }
    Result copyOutputValue (EndpointHandle, void*) override                   { return Result::ok; }
    Result copyOutputFrames (EndpointHandle, void*, uint32_t) override        { return Result::ok; }
    Result iterateOutputEvents (EndpointHandle, void*, HandleOutputEvent) override   { return Result::ok; }
    Result reset() override                                                   { return Result::ok; }
    Result advance() override                                                 { return Result::ok; }
    const char* getStringForHandle (uint32_t, size_t& length) override        { length = 0; return ""; }
    uint32_t getXRuns() override                                              { return 0; }
    uint32_t getMaximumBlockSize() override                                   { return 512; }
    uint32_t getEventBufferSize() override                                    { return 32; }
    double getLatency() override                                              { return 0; }
    const char* getRuntimeError() override                                    { return nullptr; }
};

/// An engine without build settings, external variables, build log or code
/// generation; it keeps the loaded and linked flags for the calls a stand-in
/// writes itself (load, getProgramDetails, getEndpointHandle, link, createPerformer).
template <typename Derived>
class EngineStub : public kit::com::ObjectWithAtomicRefCount<trel::EngineInterface, Derived>
{
public:
    using HandleCodeGenOutput = trel::EngineInterface::HandleCodeGenOutput;

    kit::com::String* getBuildSettings() override                          { return nullptr; }
    void setBuildSettings (const char*) override                           {}
    bool setExternalVariable (const char*, const void*, size_t) override   { return false; }
    void unload() override                                                 { loaded = linked = false; }
    kit::com::String* getLastBuildLog() override                           { return nullptr; }
    bool isLoaded() override                                               { return loaded; }
    bool isLinked() override                                               { return linked; }
    void generateCode (const char*, const char*, void*, HandleCodeGenOutput) override {}
    const char* getAvailableCodeGenTargetTypes() override                  { return ""; }

protected:
    bool loaded = false, linked = false;
};

} // namespace stub_engine
