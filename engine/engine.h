#pragma once

// Value handles through which the runtime uses an engine, its performers and programs.
//
// Each handle holds a counted pointer to its interface and a shared reference to the code
// library the engine came from; destroying a handle releases the interface first, so a
// library always outlives the objects whose code it holds. An empty handle means "none".

#include "engine/diagnostics.h"
#include "engine/endpoint_details.h"
#include "engine/engine_interfaces.h"
#include "kit/com.h"
#include "kit/value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace trel
{

//==============================================================================
/// The process-wide holder of an engine's code library. Nothing in this program loads one,
/// so the shared reference stays empty; handles still carry it so that the ownership order
/// holds for any engine.
struct Library
{
    class DynamicLibrary;
    using SharedLibraryPtr = std::shared_ptr<DynamicLibrary>;

    static SharedLibraryPtr& getSharedLibraryPtrRef();
};

//==============================================================================
/// Build options, normally a JSON object: "frequency" (float64), "maxBlockSize" (int32),
/// "sessionID" (int32), "mainProcessor" (string), "transformTimeout" (float64).
struct BuildSettings
{
    kit::value::Value value;

    /// The parsed JSON value, whatever its kind; void for invalid UTF-8 or invalid JSON.
    static BuildSettings fromJSON (std::string_view json);

    /// Multi-line JSON when the settings are an object, otherwise an empty text.
    std::string toJSON() const;

    /// Adds or replaces a member; settings that are not an object first become an empty one.
    void setProperty (std::string_view key, int32_t);
    void setProperty (std::string_view key, double);
    void setProperty (std::string_view key, std::string_view);

    /// The member of that name; a void view when absent or when the settings are not an object.
    kit::value::ValueView getProperty (std::string_view key) const;

    bool isObject() const noexcept      { return value.isObject(); }
};

//==============================================================================
struct Program
{
    Program() = default;
    explicit Program (kit::com::Ptr<ProgramInterface>, Library::SharedLibraryPtr = Library::getSharedLibraryPtrRef());
    Program (const Program&) = default;
    Program (Program&&) noexcept = default;
    Program& operator= (const Program&) = default;
    Program& operator= (Program&&) noexcept = default;
    ~Program();

    explicit operator bool() const noexcept     { return program != nullptr; }

    kit::com::Ptr<ProgramInterface> program;
    Library::SharedLibraryPtr library;
};

//==============================================================================
/// A performer: a running instance of a linked program. All calls go straight to the
/// interface (the handle must not be empty); they are meant for the audio thread.
struct Performer
{
    Performer() = default;
    explicit Performer (kit::com::Ptr<PerformerInterface>, Library::SharedLibraryPtr = {});
    Performer (const Performer&) = default;
    Performer (Performer&&) noexcept = default;
    Performer& operator= (const Performer&) = default;
    Performer& operator= (Performer&&) noexcept = default;
    ~Performer();

    explicit operator bool() const noexcept     { return performer != nullptr; }

    Result setBlockSize (uint32_t numFrames) const                                          { return performer->setBlockSize (numFrames); }
    Result setInputFrames (EndpointHandle h, const void* frames, uint32_t numFrames) const  { return performer->setInputFrames (h, frames, numFrames); }
    Result setInputValue (EndpointHandle h, const void* data, uint32_t numFramesToReachValue) const { return performer->setInputValue (h, data, numFramesToReachValue); }
    Result addInputEvent (EndpointHandle h, uint32_t typeIndex, const void* data) const     { return performer->addInputEvent (h, typeIndex, data); }
    Result copyOutputValue (EndpointHandle h, void* dest) const                             { return performer->copyOutputValue (h, dest); }
    Result copyOutputFrames (EndpointHandle h, void* dest, uint32_t numFrames) const        { return performer->copyOutputFrames (h, dest, numFrames); }
    Result iterateOutputEvents (EndpointHandle h, void* context, PerformerInterface::HandleOutputEvent fn) const { return performer->iterateOutputEvents (h, context, fn); }
    Result reset() const                                                                    { return performer->reset(); }
    Result advance() const                                                                  { return performer->advance(); }
    const char* getStringForHandle (uint32_t handle, size_t& length) const                  { return performer->getStringForHandle (handle, length); }
    uint32_t getXRuns() const                                                               { return performer->getXRuns(); }
    uint32_t getMaximumBlockSize() const                                                    { return performer->getMaximumBlockSize(); }
    uint32_t getEventBufferSize() const                                                     { return performer->getEventBufferSize(); }
    double getLatency() const                                                               { return performer->getLatency(); }
    const char* getRuntimeError() const                                                     { return performer->getRuntimeError(); }

    /// The text of a string handle (empty when there is none).
    std::string_view getStringForHandle (uint32_t handle) const
    {
        size_t length = 0;
        auto text = performer->getStringForHandle (handle, length);
        return text != nullptr ? std::string_view (text, length) : std::string_view();
    }

    kit::com::Ptr<PerformerInterface> performer;
    Library::SharedLibraryPtr library;
};

//==============================================================================
struct Engine
{
    Engine() = default;
    explicit Engine (kit::com::Ptr<EngineInterface>, Library::SharedLibraryPtr = {});
    Engine (const Engine&) = default;
    Engine (Engine&&) noexcept = default;
    Engine& operator= (const Engine&) = default;
    Engine& operator= (Engine&&) noexcept = default;
    ~Engine();

    explicit operator bool() const noexcept     { return engine != nullptr; }

    /// Resolves one external variable; a void result leaves the variable unset.
    using ExternalVariableResolver = std::function<kit::value::Value (const ExternalVariable&)>;
    /// Resolves one external function from its name and parameter types; null when unknown.
    using ExternalFunctionResolver = std::function<void* (std::string_view functionName, std::span<const kit::value::Type> parameterTypes)>;

    /// The engine's settings read back (void settings for an empty handle).
    BuildSettings getBuildSettings() const;
    /// Hands the settings to the engine as multi-line JSON (empty text when not an object).
    void setBuildSettings (const BuildSettings&);

    /// Loads a program. Errors go to `messages`; returns false when there was an error.
    /// The resolvers are only called during this call. A syntax error in the engine's error
    /// text throws kit::json::ParseError.
    bool load (DiagnosticMessageList& messages, const Program&,
               ExternalVariableResolver, ExternalFunctionResolver);

    /// Links the loaded program. Errors go to `messages`; returns true when `messages` holds no
    /// error afterwards.
    bool link (DiagnosticMessageList& messages, CacheDatabaseInterface* cache = nullptr);
    bool link (DiagnosticMessageList& messages, const kit::com::Ptr<CacheDatabaseInterface>& cache);

    void unload();
    bool isLoaded() const;
    bool isLinked() const;

    /// A new performer when the engine is linked, otherwise an empty handle. Errors from the
    /// engine (e.g. "frequency out of range") are thrown as std::runtime_error.
    Performer createPerformer();

    /// 0 when the handle is empty, the engine not loaded, or the name unknown.
    EndpointHandle getEndpointHandle (std::string_view endpointID) const;

    /// The program description as a value; void when not loaded or unreadable.
    kit::value::Value getProgramDetails() const;
    EndpointDetailsList getInputEndpoints() const;
    EndpointDetailsList getOutputEndpoints() const;

    kit::com::Ptr<EngineInterface> engine;
    Library::SharedLibraryPtr library;
};

} // namespace trel
