/*
 * Forwards the value handles' calls to their engine, performer and program interfaces, and checks
 * each call against an empty handle. load() passes the two resolvers to the engine as C callbacks
 * whose context lives on the stack, and adds the engine's JSON error text to the diagnostics. The
 * program description is fetched as text, parsed, and kept in a process-wide cache keyed by that
 * text. getProgramDetails, getInputEndpoints and getOutputEndpoints each copy their part from the
 * cache. Build settings travel to and from the engine as JSON text.
 */
#include "engine/engine.h"

#include "kit/json.h"
#include "kit/text.h"

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace trel
{

// A function-local static, so there is one per process and it is created on first use. Program's
// default constructor argument reads it through this reference.
Library::SharedLibraryPtr& Library::getSharedLibraryPtrRef()
{
    static SharedLibraryPtr library;
    return library;
}

//==============================================================================
BuildSettings BuildSettings::fromJSON (std::string_view json)
{
    try
    {
        // Invalid UTF-8 never reaches the parser. Any parsed kind, such as a number or an array,
        // is kept as the settings, so callers should check isObject.
        if (kit::text::isValidUTF8 (json))
            return { kit::json::parseValue (json) };
    }
    catch (const std::exception&) {}

    return {};
}

std::string BuildSettings::toJSON() const
{
    // setBuildSettings then passes this empty text to the engine.
    if (! value.isObject())
        return {};

    return kit::json::toString (value.getView(), true);
}

namespace
{
    template <typename ValueType>
    void setSettingsMember (kit::value::Value& settings, std::string_view key, ValueType v)
    {
        // Settings that are not an object, such as a number, are discarded and replaced by an
        // empty object before the member is set.
        if (! settings.isObject())
            settings = kit::value::createObject ({});

        settings.setMember (key, v);
    }
}

void BuildSettings::setProperty (std::string_view key, int32_t v)            { setSettingsMember (value, key, v); }
void BuildSettings::setProperty (std::string_view key, double v)             { setSettingsMember (value, key, v); }
void BuildSettings::setProperty (std::string_view key, std::string_view v)   { setSettingsMember (value, key, v); }

kit::value::ValueView BuildSettings::getProperty (std::string_view key) const
{
    return value[key];
}

//==============================================================================
Program::Program (kit::com::Ptr<ProgramInterface> p, Library::SharedLibraryPtr lib)
    : program (std::move (p)), library (std::move (lib)) {}

Program::~Program()
{
    // Members are destroyed in reverse order of declaration, which would drop `library` before
    // `program`. Resetting here releases the interface while the library is still held.
    program.reset();
}

Performer::Performer (kit::com::Ptr<PerformerInterface> p, Library::SharedLibraryPtr lib)
    : performer (std::move (p)), library (std::move (lib)) {}

Performer::~Performer()
{
    // Same ordering reason as in ~Program.
    performer.reset();
}

Engine::Engine (kit::com::Ptr<EngineInterface> e, Library::SharedLibraryPtr lib)
    : engine (std::move (e)), library (std::move (lib)) {}

Engine::~Engine()
{
    // Same ordering reason as in ~Program.
    engine.reset();
}

//==============================================================================
BuildSettings Engine::getBuildSettings() const
{
    if (engine == nullptr)
        return {};

    // toStringAndRelease takes ownership of the returned string.
    return BuildSettings::fromJSON (kit::com::toStringAndRelease (engine->getBuildSettings()));
}

void Engine::setBuildSettings (const BuildSettings& settings)
{
    // The JSON text is a temporary that lasts only until the end of this statement.
    if (engine != nullptr)
        engine->setBuildSettings (settings.toJSON().c_str());
}

namespace
{
    // Lives on the stack for the duration of one load() call: the engine gets it as the
    // context of both callbacks.
    struct ExternalResolver
    {
        // Used by resolveVariable to hand a resolved value back to the engine.
        EngineInterface* engine = nullptr;
        Engine::ExternalVariableResolver resolveVariable;
        Engine::ExternalFunctionResolver resolveFunction;
    };

    // Every exception of a std::exception type is swallowed, whether it comes from parsing, from
    // reading the type, or from the user's resolver. In that case the variable simply stays unset.
    // A null json pointer is parsed as empty text rather than dereferenced.
    void resolveVariable (void* context, const char* json)
    {
        auto& resolver = *static_cast<ExternalResolver*> (context);

        if (! resolver.resolveVariable)
            return;

        try
        {
            auto description = kit::json::parse (json != nullptr ? std::string_view (json) : std::string_view());

            // Thrown only to reach the catch below and skip the variable.
            if (! description.isObject())
                throw kit::value::Error ("This type is not an object");

            ExternalVariable variable;
            variable.name = std::string (description["name"].getString());
            variable.type = kit::value::Type::fromValue (description["type"]);
            variable.annotation = kit::value::Value (description["annotation"]);

            auto value = resolver.resolveVariable (variable);

            // A void result means unresolved. Otherwise the value's serialised bytes and their
            // size go to the engine under the same name.
            if (! value.isVoid())
            {
                auto data = value.serialise();
                resolver.engine->setExternalVariable (variable.name.c_str(), data.data(), data.size());
            }
        }
        catch (const std::exception&) {}
    }

    // catch (...) also catches exceptions that are not std::exception, and the answer is then
    // null. A parameter-type text that does not parse to an array gives an empty type list.
    void* resolveFunction (void* context, const char* name, const char* parameterTypesJSON)
    {
        auto& resolver = *static_cast<ExternalResolver*> (context);

        if (! resolver.resolveFunction)
            return nullptr;

        try
        {
            std::vector<kit::value::Type> types;
            auto parsed = kit::json::parse (parameterTypesJSON != nullptr ? std::string_view (parameterTypesJSON)
                                                                          : std::string_view());

            if (parsed.isArray())
            {
                types.reserve (parsed.size());

                for (uint32_t i = 0; i < parsed.size(); ++i)
                    types.push_back (kit::value::Type::fromValue (parsed[i]));
            }

            return resolver.resolveFunction (name != nullptr ? std::string_view (name) : std::string_view(),
                                             std::span<const kit::value::Type> (types));
        }
        catch (...) {}

        return nullptr;
    }

    void addError (DiagnosticMessageList& messages, std::string text)
    {
        // An error with no source location attached.
        messages.add (DiagnosticMessage::createError (std::move (text), {}));
    }
}

bool Engine::load (DiagnosticMessageList& messages, const Program& program,
                   ExternalVariableResolver variableResolver, ExternalFunctionResolver functionResolver)
{
    if (engine == nullptr)
    {
        addError (messages, "missing engine");
        return false;
    }

    kit::com::Ptr<kit::com::String> errors;

    {
        // This block's scope ends right after engine->load returns, so the callbacks' context only
        // exists during that call.
        ExternalResolver resolver { engine.get(), std::move (variableResolver), std::move (functionResolver) };

        errors = kit::com::Ptr<kit::com::String>::adopt (engine->load (program.program.get(),
                                                                       &resolver, resolveVariable,
                                                                       &resolver, resolveFunction));
    }

    // A null error string means the load succeeded.
    if (errors == nullptr)
        return true;

    // The result of addFromJSONString becomes load's result.
    return messages.addFromJSONString (errors->view());
}

bool Engine::link (DiagnosticMessageList& messages, CacheDatabaseInterface* cache)
{
    if (engine == nullptr || ! engine->isLoaded() || engine->isLinked())
    {
        // Covers three cases: an empty handle, a program that is not loaded, and a second link.
        addError (messages, "Program must be loaded but not linked");
        return false;
    }

    auto errors = kit::com::Ptr<kit::com::String>::adopt (engine->link (cache));

    if (errors != nullptr)
        messages.addFromJSONString (errors->view());

    // The result depends on all of `messages`, so an error added by the caller before this call
    // also makes it false.
    return ! messages.hasErrors();
}

bool Engine::link (DiagnosticMessageList& messages, const kit::com::Ptr<CacheDatabaseInterface>& cache)
{
    return link (messages, cache.get());
}

void Engine::unload()
{
    if (engine != nullptr)
        engine->unload();
}

bool Engine::isLoaded() const
{
    return engine != nullptr && engine->isLoaded();
}

bool Engine::isLinked() const
{
    return engine != nullptr && engine->isLinked();
}

Performer Engine::createPerformer()
{
    if (engine == nullptr || ! engine->isLinked())
        return {};

    auto p = kit::com::Ptr<PerformerInterface>::adopt (engine->createPerformer());

    if (p == nullptr)
        return {};

    // The new performer shares the engine's library reference.
    return Performer (std::move (p), library);
}

EndpointHandle Engine::getEndpointHandle (std::string_view endpointID) const
{
    if (! isLoaded())
        return 0;

    // Copied into a std::string because a string_view need not be null-terminated.
    return engine->getEndpointHandle (std::string (endpointID).c_str());
}

namespace
{
    /// A program description and what is read from it. Every build of the same
    /// program asks for these several times, and parsing the text is most of
    /// what making a renderer costs; so the last description parsed is kept,
    /// process-wide, for as long as the engines keep returning the same text.
    struct ParsedProgramDetails
    {
        std::string text;
        kit::value::Value details;
        EndpointDetailsList inputs, outputs;
    };

    // The mutex guards only lastParsed. Parsing happens outside it, so two threads may parse the
    // same text at once, and whichever stores last is kept.
    std::shared_ptr<const ParsedProgramDetails> parseProgramDetails (EngineInterface& engine)
    {
        static std::mutex lock;
        static std::shared_ptr<const ParsedProgramDetails> lastParsed;

        // The text is fetched from the engine on every call; only the parsing is skipped.
        auto text = kit::com::Ptr<kit::com::String>::adopt (engine.getProgramDetails());

        if (text == nullptr)
            return {};

        const auto view = text->view();

        {
            const std::scoped_lock l (lock);

            // A cache hit needs the whole text to compare equal.
            if (lastParsed != nullptr && lastParsed->text == view)
                return lastParsed;
        }

        auto parsed = std::make_shared<ParsedProgramDetails>();
        parsed->text = std::string (view);

        // Invalid UTF-8 or bad JSON leaves `details` void and both lists empty. That result is
        // still cached, so the same text is not parsed again.
        try
        {
            if (kit::text::isValidUTF8 (view))
                parsed->details = kit::json::parse (view);
        }
        catch (...) {}

        // Only an object yields endpoint lists, and a malformed list comes back empty.
        if (parsed->details.isObject())
        {
            parsed->inputs = EndpointDetailsList::fromJSON (parsed->details["inputs"], true);
            parsed->outputs = EndpointDetailsList::fromJSON (parsed->details["outputs"], false);
        }

        const std::scoped_lock l (lock);
        lastParsed = std::move (parsed);
        // Entries are shared and const, so a caller holding an older entry keeps it after it is
        // replaced here.
        return lastParsed;
    }
}

kit::value::Value Engine::getProgramDetails() const
{
    if (! isLoaded())
        return {};

    auto parsed = parseProgramDetails (*engine);
    // Returns a copy of the cached value.
    return parsed != nullptr ? parsed->details : kit::value::Value();
}

EndpointDetailsList Engine::getInputEndpoints() const
{
    if (! isLoaded())
        return {};

    auto parsed = parseProgramDetails (*engine);
    // Returns a copy of the cached list.
    return parsed != nullptr ? parsed->inputs : EndpointDetailsList();
}

EndpointDetailsList Engine::getOutputEndpoints() const
{
    if (! isLoaded())
        return {};

    auto parsed = parseProgramDetails (*engine);
    // Returns a copy of the cached list.
    return parsed != nullptr ? parsed->outputs : EndpointDetailsList();
}

} // namespace trel
