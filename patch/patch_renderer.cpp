#include "patch/patch_renderer.h"

#include "kit/json.h"
#include "patch/patch_worker.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace trel
{

Patch::PatchRenderer::PatchRenderer (Patch& p)
    : patch (p),
      // The relay is bound to the patch, not to this renderer: an event reaches the
      // views of whichever renderer is installed when it arrives on the message thread.
      outputEventRelay ([&p] (uint64_t frame, std::string_view endpointID, const kit::value::ValueView& value)
      {
          p.relayOutputEvent (frame, endpointID, value);
      })
{
}

Patch::PatchRenderer::~PatchRenderer()
{
    patchWorker.reset();
    stallCheckTimer.clear();

    // Relays already posted to the message thread find the holder empty.
    outputEventRelay.reset();

    // The rest goes in reverse declaration order: the timeline state, the
    // output-event thread (stopped and joined by its destructor), the relay holder,
    // the parameters, the performer, the listeners, the endpoint lists, and last the
    // manifest.
}

//==============================================================================
void Patch::PatchRenderer::build (Engine& engine,
                                  LoadParams& loadParams,
                                  PlaybackParams playback,
                                  bool resolveExternals,
                                  bool shouldLink,
                                  const kit::com::Ptr<CacheDatabaseInterface>& cacheDatabase,
                                  const SourceTransformFunction& sourceTransform,
                                  const CancelCheckFunction& cancelCheck)
{
    try
    {
        playbackParams = playback;
        manifest = std::move (loadParams.manifest);

        if (! loadProgram (engine, playback, resolveExternals, sourceTransform, cancelCheck))
            return;

        // Without resolved externals the program is loaded for inspection only.
        if (! resolveExternals)
            return;

        cancelCheck();

        AudioMIDIPerformer::Builder builder (engine);

        scanEndpointList (engine);

        cancelCheck();
        sampleRate = playback.sampleRate;
        connectPerformerEndpoints (playback, builder);
        cancelCheck();

        // The builder, and the performer wrapper it holds, are discarded when the
        // build ends before the renderer takes it.
        if (! shouldLink)
            return;

        if (! engine.link (diagnostics, cacheDatabase))
            return;

        if (engine.engine != nullptr)
            buildLog = kit::com::toStringAndRelease (engine.engine->getLastBuildLog());

        builder.forwardOutputEvents ([this] { outputEventThread.trigger(); });

        if (! builder.getPerformer().outputEventEndpoints.empty())
            startOutputEventThread();

        builder.createOutputChannelClearAction();
        performer = builder.takePerformer();

        performer->createPerformerInstance();

        if (! performer->performer)
            return;

        latency = performer->performer.getLatency();

        // Queue every parameter's saved or initial value for the new performer; this
        // also tells the views, like any change.
        for (auto& [endpointID, parameter] : parametersByID)
        {
            auto saved = loadParams.parameterValues.find (endpointID);
            auto value = saved != loadParams.parameterValues.end() ? saved->second
                                                                    : parameter->properties.init;
            parameter->setValue (value, true, 0, 0);
        }
    }
    catch (const kit::json::ParseError& e)
    {
        diagnostics.add (DiagnosticMessage::createError (std::string (e.what())
                                                            + ":" + std::to_string (e.lineAndColumn.line)
                                                            + ":" + std::to_string (e.lineAndColumn.column),
                                                         {}));
    }
    catch (const std::runtime_error& e)
    {
        diagnostics.add (DiagnosticMessage::createError (e.what(), {}));
    }
}

bool Patch::PatchRenderer::loadProgram (Engine& engine, PlaybackParams playback, bool resolveExternals,
                                        const SourceTransformFunction& sourceTransform,
                                        const CancelCheckFunction& cancelCheck)
{
    if (manifest.compileFromSource && ! manifest.sourceFileList.empty())
    {
        cancelCheck();

        // This runtime carries no compiler: the first listed file is read and
        // transformed, and the engine (which compiles nothing) is given an empty
        // program.
        auto& fileName = manifest.sourceFileList.front();
        auto content = manifest.readFileContent (fileName);

        if (! content)
        {
            diagnostics.add (DiagnosticMessage::createError ("Could not open source file: " + fileName, {}));
            return false;
        }

        auto fullPath = manifest.fullPathFor ? manifest.fullPathFor (fileName) : fileName;
        auto transformed = sourceTransform (diagnostics, fullPath, *content);
        (void) transformed;
    }

    // Settings that are not an object become an empty object at the first setProperty.
    auto settings = engine.getBuildSettings();

    auto maxBlockSize = static_cast<int32_t> (std::min<uint32_t> (playback.blockSize,
                                                                  std::numeric_limits<int32_t>::max()));
    settings.setProperty ("frequency", playback.sampleRate);
    settings.setProperty ("maxBlockSize", maxBlockSize);
    settings.setProperty ("mainProcessor", std::string_view (manifest.mainProcessor));

    if (engine)
        engine.setBuildSettings (settings);

    cancelCheck();

    // Without resolving, every variable is answered with void, which leaves it
    // unset. The built-in processor declares none.
    Engine::ExternalVariableResolver resolveVariable = [] (const ExternalVariable&) { return kit::value::Value(); };

    if (resolveExternals)
        resolveVariable = manifest.createExternalResolverFunction();

    if (! engine.load (diagnostics, Program(), std::move (resolveVariable), {}))
        return false;

    programDetails = engine.getProgramDetails();
    inputEndpoints = engine.getInputEndpoints();
    outputEndpoints = engine.getOutputEndpoints();
    return true;
}

void Patch::PatchRenderer::startOutputEventThread()
{
    outputEventThread.start (0, [this] { sendOutputEventMessages(); });
}

} // namespace trel
