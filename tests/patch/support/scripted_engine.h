#pragma once

#include <thread>

// A scriptable engine for patch build tests. Its program description, the
// error texts its load and link return, its build log and settings are set by
// the test through a shared Script; it can hold a build inside load or
// createPerformer until the test opens a gate, and it counts live engines and
// performers so that tests can check that everything was released. All of it
// may be used from build threads while the test reads it on the main thread.

#include "common/stub_engine.h"
#include "engine/engine.h"
#include "engine/engine_interfaces.h"
#include "kit/com.h"
#include "kit/json.h"
#include "kit/value.h"
#include "patch/patch.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace scripted
{

using trel::EndpointHandle;
using trel::Result;

/// A small effect: stereo float32 stream in and out, two float32 event
/// parameters "gain" (0..10, init 1) and "mix" (0..1, init 0.5).
inline std::string defaultProgram (bool withOutputEvent = false)
{
    std::string outputs = R"([{"endpointID": "audioOut", "endpointType": "stream",
                               "dataType": {"type": "vector", "element": {"type": "float32"}, "size": 2}}])";

    if (withOutputEvent)
        outputs = R"([{"endpointID": "audioOut", "endpointType": "stream",
                       "dataType": {"type": "vector", "element": {"type": "float32"}, "size": 2}},
                      {"endpointID": "console", "endpointType": "event", "dataType": {"type": "float32"}}])";

    return R"({"mainProcessor": "Scripted",
               "inputs": [
                 {"endpointID": "audioIn", "endpointType": "stream",
                  "dataType": {"type": "vector", "element": {"type": "float32"}, "size": 2}},
                 {"endpointID": "gain", "endpointType": "event", "dataType": {"type": "float32"},
                  "annotation": {"name": "Gain", "min": 0, "max": 10, "init": 1}},
                 {"endpointID": "mix", "endpointType": "event", "dataType": {"type": "float32"},
                  "annotation": {"name": "Mix", "min": 0, "max": 1, "init": 0.5}}
               ],
               "outputs": )" + outputs + "}";
}

/// Where a gated engine holds its build until the gate opens.
enum class HoldIn { nothing, load, createPerformer };

struct Script
{
    // What the engines do (set before the builds start).
    std::string programDescription = defaultProgram();
    std::string loadErrors;            // returned by load (empty: none)
    std::string linkErrors;            // returned by link
    std::string buildLog;              // returned by getLastBuildLog
    std::string settingsFromEngine;    // returned by getBuildSettings (empty: none)
    std::string throwInLoad;           // load throws std::logic_error with this text
    std::string throwInCreatePerformer;  // createPerformer throws std::runtime_error

    // The gate: the next `buildsToHold` engines wait at `holdIn` until open().
    HoldIn holdIn = HoldIn::nothing;
    int buildsToHold = 0;

    std::atomic<int> enginesAlive { 0 }, performersAlive { 0 };
    std::atomic<int> engineCount { 0 }, loadsStarted { 0 }, loadsFinished { 0 };
    std::atomic<int> holding { 0 };

    void open()
    {
        std::lock_guard<std::mutex> l (lock);
        gateOpen = true;
        gateChanged.notify_all();
    }

    /// True when this engine (numbered from 0) is to wait at `point`; waits.
    void holdIfAsked (int engineIndex, HoldIn point)
    {
        if (point != holdIn || engineIndex >= buildsToHold)
            return;

        std::unique_lock<std::mutex> l (lock);
        ++holding;
        gateChanged.wait (l, [this] { return gateOpen; });
        --holding;
    }

    void recordSettings (std::string json)
    {
        std::lock_guard<std::mutex> l (lock);
        lastSettings = std::move (json);
    }

    std::string getLastSettings()
    {
        std::lock_guard<std::mutex> l (lock);
        return lastSettings;
    }

private:
    std::mutex lock;
    std::condition_variable gateChanged;
    bool gateOpen = false;
    std::string lastSettings;
};

class Performer final : public stub_engine::PerformerStub<Performer>
{
public:
    explicit Performer (std::shared_ptr<Script> s) : script (std::move (s))   { ++script->performersAlive; }
    ~Performer() override                                                     { --script->performersAlive; }

    Result copyOutputFrames (EndpointHandle, void* dest, uint32_t numFrames) override
    {
        std::fill_n (static_cast<float*> (dest), numFrames * 2, 0.0f);
        return Result::ok;
    }

    double getLatency() override                                              { return 12.0; }

private:
    std::shared_ptr<Script> script;
};

class Engine final : public stub_engine::EngineStub<Engine>
{
public:
    explicit Engine (std::shared_ptr<Script> s) : script (std::move (s)), index (script->engineCount++)
    {
        ++script->enginesAlive;
    }

    ~Engine() override   { --script->enginesAlive; }

    kit::com::String* getBuildSettings() override
    {
        return script->settingsFromEngine.empty() ? nullptr : kit::com::createRawString (script->settingsFromEngine);
    }

    void setBuildSettings (const char* json) override   { script->recordSettings (json != nullptr ? json : ""); }

    kit::com::String* load (trel::ProgramInterface*, void*, HandleExternalVariable, void*, HandleExternalFunction) override
    {
        ++script->loadsStarted;
        script->holdIfAsked (index, HoldIn::load);
        ++script->loadsFinished;

        if (! script->throwInLoad.empty())
            throw std::logic_error (script->throwInLoad);

        loaded = true;
        return script->loadErrors.empty() ? nullptr : kit::com::createRawString (script->loadErrors);
    }

    kit::com::String* getProgramDetails() override
    {
        return loaded ? kit::com::createRawString (script->programDescription) : nullptr;
    }

    EndpointHandle getEndpointHandle (const char* id) override
    {
        if (! loaded || id == nullptr)
            return 0;

        auto details = kit::json::parse (script->programDescription);
        EndpointHandle handle = 0;

        for (auto list : { "inputs", "outputs" })
        {
            auto endpoints = details[list];

            for (uint32_t i = 0; i < endpoints.size(); ++i)
            {
                ++handle;

                if (endpoints[i]["endpointID"].getString() == id)
                    return handle;
            }
        }

        return 0;
    }

    kit::com::String* link (trel::CacheDatabaseInterface*) override
    {
        linked = true;
        return script->linkErrors.empty() ? nullptr : kit::com::createRawString (script->linkErrors);
    }

    trel::PerformerInterface* createPerformer() override
    {
        script->holdIfAsked (index, HoldIn::createPerformer);

        if (! script->throwInCreatePerformer.empty())
            throw std::runtime_error (script->throwInCreatePerformer);

        return new Performer (script);
    }

    kit::com::String* getLastBuildLog() override
    {
        return script->buildLog.empty() ? nullptr : kit::com::createRawString (script->buildLog);
    }

private:
    std::shared_ptr<Script> script;
    int index = 0;
};

/// An engine factory making scripted engines.
inline std::function<trel::Engine()> factoryFor (std::shared_ptr<Script> script)
{
    return [script]
    {
        return trel::Engine (kit::com::Ptr<trel::EngineInterface>::adopt (new Engine (script)));
    };
}

/// A manifest held in memory, without files.
inline trel::PatchManifest makeManifest (std::string name, std::string location = "test.trelvopatch")
{
    trel::PatchManifest m;
    m.name = std::move (name);
    m.manifestLocation = std::move (location);
    m.compileFromSource = false;
    return m;
}

inline trel::Patch::LoadParams makeLoadParams (std::string name, std::string location = "test.trelvopatch")
{
    return { makeManifest (std::move (name), std::move (location)), {} };
}

/// The callbacks of a patch as a list of strings, in the order they ran:
/// "stop", "start", "changed", "status:<text>".
struct CallbackLog
{
    explicit CallbackLog (trel::Patch& patch)
    {
        patch.onPlaybackStop    = [this] { add ("stop"); };
        patch.onPlaybackStart   = [this] { add ("start"); };
        patch.onRendererChanged = [this] { add ("changed"); };
        patch.onStatus          = [this] (const trel::Patch::Status& s)
        {
            add ("status:" + s.statusText);
            lastStatus = s;
        };
    }

    void add (std::string s)   { entries.push_back (std::move (s)); }

    std::vector<std::string> take()
    {
        auto result = std::move (entries);
        entries.clear();
        return result;
    }

    std::vector<std::string> entries;
    trel::Patch::Status lastStatus;
};

/// The number of threads of this process.
inline int countThreads()
{
    // Sanitizer runtimes start a helper thread of their own with the first
    // thread the process makes; start it before anything is counted.
    static const bool runtimeThreadsStarted = [] { std::thread ([] {}).join(); return true; }();
    (void) runtimeThreadsStarted;

    int count = 0;

    if (auto* dir = opendir ("/proc/self/task"))
    {
        while (auto* entry = readdir (dir))
            if (entry->d_name[0] != '.')
                ++count;

        closedir (dir);
    }

    return count;
}

} // namespace scripted
