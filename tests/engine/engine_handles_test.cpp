// The engine handle against a scripted engine: what load and link do with the engine's error
// texts, the two resolver callbacks, and the order in which handles let go of their objects.

#include "engine/engine.h"
#include "kit/json.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
// An engine whose load and link replay preset error texts and callback requests and record every
// argument the handle passes in. Tests can thus see how trel::Engine turns callbacks and error
// JSON into results. When given a log, its destructor appends "engine", so the release order
// relative to the library can be checked.
struct ScriptedEngine final : kit::com::ObjectWithAtomicRefCount<trel::EngineInterface, ScriptedEngine>
{
    explicit ScriptedEngine (std::vector<std::string>* destructionLog = nullptr) : log (destructionLog) {}
    ~ScriptedEngine() override
    {
        if (log != nullptr)
            log->push_back ("engine");
    }

    // What load() does.
    std::vector<std::string> variablesToResolve;
    // Pairs of a function name and the JSON text of its parameter types. They are offered to the
    // function callback in order, and every return value, null included, is appended to
    // functionsResolved.
    std::vector<std::pair<std::string, std::string>> functionsToResolve;
    // A null error text makes load or link return null; otherwise a new string with this text is
    // returned for the handle to read as diagnostics.
    const char* loadErrors = nullptr;
    const char* linkErrors = nullptr;

    // What the callbacks gave back.
    struct SetVariable { std::string name; std::vector<uint8_t> data; };
    std::vector<SetVariable> variablesSet;
    std::vector<void*> functionsResolved;
    // What load received as its program; the tests that pass an empty program expect null here.
    trel::ProgramInterface* programSeen = nullptr;
    trel::CacheDatabaseInterface* cacheSeen = nullptr;
    // The "(none)" value tells "never called" apart from "called with an empty text", which the
    // settings test relies on.
    std::string settingsSeen = "(none)";
    bool loaded = false, linked = false;
    // Not owned, and may be null; the destructor only writes to it when set.
    std::vector<std::string>* log;

    kit::com::String* getBuildSettings() override     { return nullptr; }
    void setBuildSettings (const char* json) override { settingsSeen = json; }

    // All variable requests go out first, then all function requests, and only then is the engine
    // marked loaded. Both resolvers therefore run entirely inside a single load call.
    kit::com::String* load (trel::ProgramInterface* program, void* varContext, HandleExternalVariable varFn,
                            void* fnContext, HandleExternalFunction fnFn) override
    {
        programSeen = program;

        for (auto& v : variablesToResolve)
            varFn (varContext, v.c_str());

        for (auto& [name, types] : functionsToResolve)
            functionsResolved.push_back (fnFn (fnContext, name.c_str(), types.c_str()));

        loaded = true;
        return loadErrors != nullptr ? kit::com::createRawString (loadErrors) : nullptr;
    }

    bool setExternalVariable (const char* name, const void* data, size_t size) override
    {
        auto bytes = static_cast<const uint8_t*> (data);
        // The bytes are copied out at once, so the test can compare them with a freshly serialised
        // value after the caller's buffer is gone.
        variablesSet.push_back ({ name, std::vector<uint8_t> (bytes, bytes + size) });
        return true;
    }

    void unload() override                                        { loaded = linked = false; }
    // The text lacks its closing brace, so parsing the program details through the handle fails;
    // the test of other operations expects void details and empty lists from it.
    kit::com::String* getProgramDetails() override                { return kit::com::createRawString ("{ \"inputs\": [] "); }
    // Every name maps to 5, so seeing 5 through the handle proves the call reached the engine,
    // while 0 means the handle answered without asking.
    trel::EndpointHandle getEndpointHandle (const char*) override { return 5; }

    kit::com::String* link (trel::CacheDatabaseInterface* cache) override
    {
        cacheSeen = cache;
        linked = true;
        return linkErrors != nullptr ? kit::com::createRawString (linkErrors) : nullptr;
    }

    trel::PerformerInterface* createPerformer() override          { return nullptr; }
    kit::com::String* getLastBuildLog() override                  { return nullptr; }
    bool isLoaded() override                                      { return loaded; }
    bool isLinked() override                                      { return linked; }
    void generateCode (const char*, const char*, void*, HandleCodeGenOutput) override {}
    const char* getAvailableCodeGenTargetTypes() override         { return ""; }
};

// A cache object with a reference count and nothing else; it is only used to check that the same
// pointer reaches link.
struct CountedCache final : kit::com::ObjectWithAtomicRefCount<trel::CacheDatabaseInterface, CountedCache> {};

// The raw pointer is declared first, so it is initialised before engine. adopt takes over the
// single reference that new created without adding one, and the raw pointer stays usable for
// inspection while the fixture's engine lives.
struct EngineHandleTest : ::testing::Test
{
    ScriptedEngine* scripted = new ScriptedEngine();
    trel::Engine engine { kit::com::Ptr<trel::EngineInterface>::adopt (scripted) };
    trel::DiagnosticMessageList messages;
};
} // namespace

//==============================================================================
TEST_F (EngineHandleTest, LoadReportsTheEnginesMessages)
{
    // With no error text, load succeeds and adds nothing. An empty program reaches the engine as
    // null.
    EXPECT_TRUE (engine.load (messages, {}, {}, {}));
    EXPECT_TRUE (messages.empty());
    EXPECT_EQ (scripted->programSeen, nullptr);

    // A message with "warning" severity is appended but does not make load fail.
    scripted->loadErrors = R"([{"message": "careful", "severity": "warning"}])";
    EXPECT_TRUE (engine.load (messages, {}, {}, {}));
    ASSERT_EQ (messages.size(), 1u);
    EXPECT_EQ (messages[0].description, "careful");

    // A message with no severity counts as an error, so load returns false. Its file name and
    // position are copied into location. The list is never cleared, so it grows from 1 to 2.
    scripted->loadErrors = R"({"message": "broken", "fileName": "x.cpp", "lineNumber": 3, "columnNumber": 4})";
    EXPECT_FALSE (engine.load (messages, {}, {}, {}));
    ASSERT_EQ (messages.size(), 2u);
    EXPECT_EQ (messages[1].location.fileName, "x.cpp");

    // An unreadable error text is not caught here.
    scripted->loadErrors = "{ not json";
    // The parse exception leaves load unhandled, and the list stays at 2 entries.
    EXPECT_THROW (engine.load (messages, {}, {}, {}), kit::json::ParseError);
    EXPECT_EQ (messages.size(), 2u);
}

TEST_F (EngineHandleTest, LinkResultCountsEveryMessageInTheList)
{
    // The scripted link never refuses. This message therefore comes from the handle itself, which
    // checks the engine's state before linking.
    trel::Engine unloaded { kit::com::create<ScriptedEngine>() };
    EXPECT_FALSE (unloaded.link (messages));
    ASSERT_EQ (messages.size(), 1u);
    EXPECT_EQ (messages[0].description, "Program must be loaded but not linked");

    // The error already in the list makes a clean link report false too.
    engine.load (messages, {}, {}, {});
    EXPECT_FALSE (engine.link (messages));
    EXPECT_TRUE (scripted->linked);

    trel::DiagnosticMessageList fresh;
    // unload resets the scripted flags so load and link can run again. In the fresh list, a single
    // note still gives true, so notes do not count as errors.
    engine.unload();
    engine.load (fresh, {}, {}, {});
    scripted->linkErrors = R"({"message": "note this", "severity": "note"})";
    auto cache = kit::com::create<CountedCache>();
    // The cache is passed through unchanged as a raw pointer.
    EXPECT_TRUE (engine.link (fresh, cache));
    EXPECT_EQ (scripted->cacheSeen, cache.get());
    EXPECT_EQ (fresh.size(), 1u);

    engine.unload();
    engine.load (fresh, {}, {}, {});
    // A message without severity is an error: the fresh list grows from 1 to 2 and link gives
    // false.
    scripted->linkErrors = R"({"message": "bad"})";
    EXPECT_FALSE (engine.link (fresh));
    EXPECT_EQ (fresh.size(), 2u);
}

TEST_F (EngineHandleTest, VariableResolver)
{
    // Each entry is the JSON text the engine hands to the variable callback. Only an object with a
    // string name and a readable type reaches the resolver, carrying its annotation when present.
    scripted->variablesToResolve = {
        R"({"name": "gain", "type": {"type": "float32"}, "annotation": {"min": 0}})",
        R"({"name": "table", "type": {"type": "vector", "element": {"type": "int32"}, "size": 2}})",
        R"({"name": "skipped", "type": {"type": "float32"}})",                  // resolver gives void
        R"({"type": {"type": "float32"}})",                                       // no name
        R"({"name": 5, "type": {"type": "float32"}})",                            // name not a string
        R"({"name": "noType"})",                                                  // no type
        R"({"name": "badType", "type": {"type": "float33"}})",
        R"([1, 2])",                                                              // not an object
        "{ broken",
        "\xff",
        R"({"name": "throws", "type": {"type": "int32"}})",
    };

    std::vector<std::string> asked;

    // The resolver returns the value to set, and a void value means "leave it alone". An exception
    // thrown here must not stop load.
    auto resolver = [&] (const trel::ExternalVariable& v) -> kit::value::Value
    {
        asked.push_back (v.name);

        if (v.name == "gain")
        {
            EXPECT_TRUE (v.type.isFloat32());
            EXPECT_EQ (v.annotation["min"].get<int64_t>(), 0);
            return kit::value::createFloat32 (0.5f);
        }

        if (v.name == "table")
        {
            EXPECT_TRUE (v.annotation.isVoid());
            EXPECT_TRUE (v.type.isVector());
            int32_t values[] = { 7, 8 };
            return kit::value::createVector (values, 2);
        }

        if (v.name == "throws")
            throw std::runtime_error ("no such thing");

        return {};
    };

    // Load still succeeds with no messages, even though several entries are malformed and one
    // resolver call throws. The handle skips those entries without reporting them.
    EXPECT_TRUE (engine.load (messages, {}, resolver, {}));
    EXPECT_TRUE (messages.empty());
    // Exactly the four well-formed entries are asked, in order. The seven malformed texts never
    // reach the resolver.
    EXPECT_EQ (asked, (std::vector<std::string> { "gain", "table", "skipped", "throws" }));

    // Only the two non-void results turn into setExternalVariable calls, and the data passed is
    // the value's serialised bytes.
    ASSERT_EQ (scripted->variablesSet.size(), 2u);
    EXPECT_EQ (scripted->variablesSet[0].name, "gain");
    EXPECT_EQ (scripted->variablesSet[0].data, kit::value::createFloat32 (0.5f).serialise());
    EXPECT_EQ (scripted->variablesSet[1].name, "table");
    // Deserialising the stored bytes gives back the vector; element 1 is 8.
    EXPECT_EQ (kit::value::Value::deserialise (scripted->variablesSet[1].data.data(), scripted->variablesSet[1].data.size())[1].getInt32(), 8);

    // Without a resolver nothing is set.
    scripted->variablesSet.clear();
    // The scripted load still raises its variable requests, but with no resolver nothing is set.
    EXPECT_TRUE (engine.load (messages, {}, {}, {}));
    EXPECT_TRUE (scripted->variablesSet.empty());
}

TEST_F (EngineHandleTest, FunctionResolver)
{
    // Static, so its address stays the same for both the lambda's return value and the comparison
    // below.
    static int target = 0;

    scripted->functionsToResolve = {
        { "mix", R"([{"type": "float32"}, {"type": "int32"}])" },
        { "noArgs", "[]" },
        { "notAnArray", R"({"type": "float32"})" },
        { "badType", R"([{"type": "nothing"}])" },
        { "throws", "[]" },
    };

    std::vector<std::pair<std::string, size_t>> asked;

    // The resolver receives the name and the parsed parameter types and returns the function's
    // address. The exception thrown for "throws" must not escape load.
    auto resolver = [&] (std::string_view name, std::span<const kit::value::Type> types) -> void*
    {
        asked.emplace_back (name, types.size());

        if (name == "mix")
        {
            EXPECT_TRUE (types[0].isFloat32());
            EXPECT_TRUE (types[1].isInt32());
        }

        if (name == "throws")
            throw std::logic_error ("boom");

        return &target;
    };

    EXPECT_TRUE (engine.load (messages, {}, {}, resolver));

    // "notAnArray" reaches the resolver with zero types, while "badType" never does. A type text
    // that is not an array is read as no parameters, but an array holding an unknown type skips
    // that function.
    const std::vector<std::pair<std::string, size_t>> expectedAsked { { "mix", 2 }, { "noArgs", 0 }, { "notAnArray", 0 }, { "throws", 0 } };
    EXPECT_EQ (asked, expectedAsked);
    // All five requests get an answer: the three resolved addresses, then null for the skipped
    // "badType" and null for the call whose resolver threw.
    EXPECT_EQ (scripted->functionsResolved, (std::vector<void*> { &target, &target, &target, nullptr, nullptr }));

    scripted->functionsResolved.clear();
    EXPECT_TRUE (engine.load (messages, {}, {}, {}));
    // Without a resolver, each of the five requests still gets an answer, and every one is null.
    EXPECT_EQ (scripted->functionsResolved, (std::vector<void*> (5, nullptr)));
}

TEST_F (EngineHandleTest, OtherOperationsGoToTheEngine)
{
    trel::BuildSettings settings;
    settings.setProperty ("frequency", 48000.0);
    engine.setBuildSettings (settings);
    // The handle serialises the settings value to JSON text, and that text parses back to the same
    // value.
    EXPECT_EQ (kit::json::parse (scripted->settingsSeen), settings.value);

    // Empty settings reach the engine as an empty text.
    engine.setBuildSettings ({});
    EXPECT_EQ (scripted->settingsSeen, "");

    // A null settings text reads as empty settings.
    EXPECT_TRUE (engine.getBuildSettings().value.isVoid());

    // Before load, the handle gives 0 without asking the engine, which would otherwise answer 5.
    EXPECT_EQ (engine.getEndpointHandle ("x"), 0u) << "not loaded";
    engine.load (messages, {}, {}, {});
    EXPECT_EQ (engine.getEndpointHandle ("x"), 5u);

    // Unparsable description: void details and empty lists.
    EXPECT_TRUE (engine.getProgramDetails().isVoid());
    EXPECT_TRUE (engine.getInputEndpoints().empty());

    // A linked engine whose createPerformer gives null gives an empty handle.
    engine.link (messages);
    // A null performer from the engine becomes a handle that tests false.
    EXPECT_FALSE (engine.createPerformer());
}

//==============================================================================
TEST (EngineHandles, InterfaceIsReleasedBeforeTheLibrary)
{
    // One log shared by the engine's destructor and the library's deleter, so the order of the two
    // releases can be read afterwards.
    std::vector<std::string> log;
    int token = 0;
    // Wraps the address of a local int in a SharedLibraryPtr whose deleter only appends "library".
    // No library is opened or closed.
    auto makeLibrary = [&]
    {
        return trel::Library::SharedLibraryPtr (reinterpret_cast<trel::Library::DynamicLibrary*> (&token),
                                                [&] (trel::Library::DynamicLibrary*) { log.push_back ("library"); });
    };

    {
        trel::Engine e (kit::com::Ptr<trel::EngineInterface>::adopt (new ScriptedEngine (&log)), makeLibrary());
        // Both handles share the engine and the library. When the scope ends, the engine must be
        // logged before the library.
        auto copy = e;
    }

    EXPECT_EQ (log, (std::vector<std::string> { "engine", "library" }));

    log.clear();
    {
        trel::Engine a (kit::com::Ptr<trel::EngineInterface>::adopt (new ScriptedEngine (&log)), makeLibrary());
        // Assigning an empty handle releases in the same order as destruction does.
        a = trel::Engine();
    }

    EXPECT_EQ (log, (std::vector<std::string> { "engine", "library" }));
    // Afterwards the shared-library reference reached through getSharedLibraryPtrRef is empty.
    EXPECT_FALSE (trel::Library::getSharedLibraryPtrRef());
}

TEST (EngineHandles, CountsFollowCopiesAndMoves)
{
    auto* raw = new ScriptedEngine();
    // adopt keeps the count of 1 that new produced, rather than raising it to 2.
    trel::Engine a (kit::com::Ptr<trel::EngineInterface>::adopt (raw));
    EXPECT_EQ (raw->getReferenceCount(), 1);

    {
        auto b = a;
        EXPECT_EQ (raw->getReferenceCount(), 2);
        // A move hands the reference over without counting it again, and leaves b empty.
        auto c = std::move (b);
        EXPECT_EQ (raw->getReferenceCount(), 2);
        EXPECT_FALSE (b);
    }

    // Once the copies are gone, only a's reference remains.
    EXPECT_EQ (raw->getReferenceCount(), 1);
}
