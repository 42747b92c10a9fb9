/*
 * Implements the GeneratedEngine template over a compiled-in processor class, and the helpers that
 * turn build settings into a new performer's session ID and sample rate. The engine keeps only its
 * settings and two flags. createPerformer reads "sessionID" and "frequency" from the settings and
 * builds a Performer, whose processor is initialised with them. Each Performer passes frames,
 * events and advance calls on to its processor, limiting the block size to the processor's
 * maximum. reset initialises the processor again with the stored session ID and frequency. The
 * template is instantiated here for performer::Veltane only, and createVeltaneEngine wraps a new
 * one in an Engine handle.
 */
#include "engine/processor/generated_engine.h"
#include "engine/processor/veltane_engine.h"

#include "kit/json.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace trel
{

namespace
{
    // from_chars does not accept a leading '+', so one is dropped, but only when a character
    // follows it and that character is not another sign. " +5" becomes "5". "+-5" and a lone "+"
    // keep the '+', so they fail to parse and give 0. The whitespace skipped is the space
    // character and the characters tab through carriage return.
    std::string_view skipLeadingSpaceAndPlus (std::string_view text)
    {
        while (! text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r')))
            text.remove_prefix (1);

        if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+')
            text.remove_prefix (1);

        return text;
    }

    // The decimal number at the start of a text (locale-independent), 0 when there is none.
    double readLeadingDouble (std::string_view text)
    {
        text = skipLeadingSpaceAndPlus (text);
        double result = 0;
        // from_chars stops at the first character that cannot continue the number, so "3.5kHz"
        // reads as 3.5.
        auto [end, error] = std::from_chars (text.data(), text.data() + text.size(), result);

        if (error == std::errc::result_out_of_range)
        {
            // from_chars leaves the result alone on overflow and underflow: tell them apart by
            // the sign of the exponent.
            std::string_view number (text.data(), static_cast<size_t> (end - text.data()));
            // "1e-400" has '-' right after the exponent marker, so it is an underflow and gives
            // 0.0. "-1e400" and a very long run of digits with no exponent count as overflow and
            // give negative or positive infinity.
            auto exponent = number.find_first_of ("eE");
            bool negative = ! number.empty() && number.front() == '-';
            bool underflow = exponent != std::string_view::npos && exponent + 1 < number.size() && number[exponent + 1] == '-';

            if (underflow)
                return negative ? -0.0 : 0.0;

            return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        }

        // Empty text, or text with no number at its start such as "abc", reports invalid_argument
        // and gives 0.
        if (error != std::errc())
            return 0;

        return result;
    }

    // The integer at the start of a text, saturated to int64, 0 when there is none.
    int64_t readLeadingInt (std::string_view text)
    {
        text = skipLeadingSpaceAndPlus (text);
        int64_t result = 0;
        // The integer parser stops at a decimal point, so "12.7" gives 12.
        auto [end, error] = std::from_chars (text.data(), text.data() + text.size(), result);

        // The sign is taken from the first character left after skipping, so
        // "-99999999999999999999" gives the int64 minimum.
        if (error == std::errc::result_out_of_range)
            return ! text.empty() && text.front() == '-' ? std::numeric_limits<int64_t>::min()
                                                         : std::numeric_limits<int64_t>::max();
        if (error != std::errc())
            return 0;

        return result;
    }

    int32_t saturateToInt32 (double v)
    {
        // NaN is tested first because it fails both range tests below and would otherwise reach
        // the cast.
        if (std::isnan (v))
            return 0;

        if (v <= static_cast<double> (std::numeric_limits<int32_t>::min()))
            return std::numeric_limits<int32_t>::min();

        if (v >= static_cast<double> (std::numeric_limits<int32_t>::max()))
            return std::numeric_limits<int32_t>::max();

        // Values strictly inside the range are truncated toward zero: -3.9 gives -3, 2.99 gives 2.
        return static_cast<int32_t> (v);
    }

    int32_t saturateToInt32 (int64_t v)
    {
        if (v < std::numeric_limits<int32_t>::min())  return std::numeric_limits<int32_t>::min();
        if (v > std::numeric_limits<int32_t>::max())  return std::numeric_limits<int32_t>::max();
        return static_cast<int32_t> (v);
    }

    int32_t convertToInt32 (const kit::value::ValueView& v)
    {
        if (v.isInt32())    return v.getInt32();
        if (v.isInt64())    return static_cast<int32_t> (v.getInt64());
        if (v.isFloat32())  return saturateToInt32 (static_cast<double> (v.getFloat32()));
        if (v.isFloat64())  return saturateToInt32 (v.getFloat64());
        if (v.isBool())     return v.getBool() ? 1 : 0;
        // Strings saturate twice, first to int64 and then to int32. "5000000000" gives the int32
        // maximum, and "7.9" gives 7.
        if (v.isString())   return saturateToInt32 (readLeadingInt (v.getString()));
        return 0;
    }

    double convertToDouble (const kit::value::ValueView& v)
    {
        if (v.isInt32())    return static_cast<double> (v.getInt32());
        if (v.isInt64())    return static_cast<double> (v.getInt64());
        if (v.isFloat32())  return static_cast<double> (v.getFloat32());
        if (v.isFloat64())  return v.getFloat64();
        if (v.isBool())     return v.getBool() ? 1.0 : 0.0;
        if (v.isString())   return readLeadingDouble (v.getString());
        return 0;
    }
}

int32_t readSessionIDSetting (const kit::value::ValueView& settings)
{
    if (! settings.isObject() || ! settings.hasObjectMember ("sessionID"))
        return 0;

    return convertToInt32 (settings["sessionID"]);
}

int32_t getSessionIDForNewPerformer (const kit::value::ValueView& settings)
{
    if (auto sessionID = readSessionIDSetting (settings); sessionID != 0)
        return sessionID;

    // rand() & 0xfffff lies in 0..1048575, so the result lies in 1..1048576. It is never 0, the
    // value that readSessionIDSetting uses for "not set".
    return (std::rand() & 0xfffff) + 1;
}

double getFrequencyForNewPerformer (const kit::value::ValueView& settings)
{
    double frequency = 0;

    // A missing member leaves frequency at 0, which the final test turns into 44100. A present
    // value of 0.5 or NaN is raised to 1.0 and then also becomes 44100. 48000 passes through
    // unchanged, and 2e6 is cut to 1000000.
    if (settings.isObject() && settings.hasObjectMember ("frequency"))
    {
        frequency = convertToDouble (settings["frequency"]);

        // Written so that NaN also ends up at the lower bound.
        if (! (frequency >= 1.0))
            frequency = 1.0;

        if (frequency > 1000000.0)
            frequency = 1000000.0;
    }

    if (! (frequency > 1.0))
        return 44100.0;

    return frequency;
}

//==============================================================================
template <typename ProcessorClass>
Result GeneratedEngine<ProcessorClass>::Performer::setBlockSize (uint32_t numFrames)
{
    // The stream buffers hold maxFramesPerBlock frames; callers split longer blocks.
    assert (numFrames <= ProcessorClass::maxFramesPerBlock);
    // When assertions are compiled out, this clamp still keeps each block within the processor's
    // stream buffers.
    blockSize = numFrames <= ProcessorClass::maxFramesPerBlock ? numFrames : ProcessorClass::maxFramesPerBlock;
    return Result::ok;
}

template <typename ProcessorClass>
Result GeneratedEngine<ProcessorClass>::Performer::setInputFrames (EndpointHandle handle, const void* frameData, uint32_t numFrames)
{
    // blockSize is passed on so that the processor can zero the frames between numFrames and the
    // block end. This means setBlockSize has to come before setInputFrames for each block.
    processor.setInputFrames (handle, static_cast<const float*> (frameData), numFrames, blockSize);
    return Result::ok;
}

template <typename ProcessorClass>
Result GeneratedEngine<ProcessorClass>::Performer::addInputEvent (EndpointHandle handle, uint32_t, const void* eventData)
{
    // The type index is ignored and the payload is read as one float, so every event endpoint of
    // the processor has to carry float32 values.
    processor.addEvent (handle, *static_cast<const float*> (eventData));
    return Result::ok;
}

template <typename ProcessorClass>
Result GeneratedEngine<ProcessorClass>::Performer::copyOutputValue (EndpointHandle handle, void* dest)
{
    ProcessorClass::copyOutputValue (handle, dest); // always throws
    return Result::ok;
}

template <typename ProcessorClass>
Result GeneratedEngine<ProcessorClass>::Performer::copyOutputFrames (EndpointHandle handle, void* dest, uint32_t numFrames)
{
    processor.copyOutputFrames (handle, static_cast<float*> (dest), numFrames);
    return Result::ok;
}

template <typename ProcessorClass>
Result GeneratedEngine<ProcessorClass>::Performer::iterateOutputEvents (EndpointHandle handle, void*, PerformerInterface::HandleOutputEvent)
{
    ProcessorClass::getNumOutputEvents (handle); // always throws: there are no output events
    return Result::ok;
}

template <typename ProcessorClass>
Result GeneratedEngine<ProcessorClass>::Performer::reset()
{
    // Runs initialise with the stored values, which clears the processor's audio state and puts
    // every parameter back to its default. Events sent before reset are therefore lost.
    processor.initialise (sessionID, frequency);
    return Result::ok;
}

template <typename ProcessorClass>
Result GeneratedEngine<ProcessorClass>::Performer::advance()
{
    // Renders as many frames as the last setBlockSize allowed, or 1 frame if setBlockSize has
    // never been called.
    processor.advance (blockSize);
    return Result::ok;
}

//==============================================================================
template <typename ProcessorClass>
kit::com::String* GeneratedEngine<ProcessorClass>::getBuildSettings()
{
    // After any setBuildSettings call, the JSON includes the "maxBlockSize" that setBuildSettings
    // forces in.
    return kit::com::createRawString (settings.toJSON());
}

template <typename ProcessorClass>
void GeneratedEngine<ProcessorClass>::setBuildSettings (const char* json)
{
    // Null is read as empty text. Each call replaces all settings and then writes "maxBlockSize"
    // again, so the caller's own value for that key never survives.
    settings = BuildSettings::fromJSON (json != nullptr ? std::string_view (json) : std::string_view());
    settings.setProperty ("maxBlockSize", static_cast<int32_t> (ProcessorClass::maxFramesPerBlock));
}

template <typename ProcessorClass>
kit::com::String* GeneratedEngine<ProcessorClass>::load (ProgramInterface*, void*, EngineInterface::HandleExternalVariable,
                                                         void*, EngineInterface::HandleExternalFunction)
{
    // The program and both resolver callbacks are ignored. Loading clears linked, so isLinked
    // reports false until link is called again.
    loaded = true;
    linked = false;
    return nullptr;
}

template <typename ProcessorClass>
void GeneratedEngine<ProcessorClass>::unload()
{
    loaded = false;
    linked = false;
}

template <typename ProcessorClass>
kit::com::String* GeneratedEngine<ProcessorClass>::getProgramDetails()
{
    // Copies the processor's static description into a new string on every call; the caller owns
    // the result.
    return kit::com::createRawString (std::string (ProcessorClass::programDescriptionText));
}

template <typename ProcessorClass>
EndpointHandle GeneratedEngine<ProcessorClass>::getEndpointHandle (const char* endpointID)
{
    // Null gives 0, the "none" handle. The processor also returns 0 for names it does not know.
    if (endpointID == nullptr)
        return 0;

    return ProcessorClass::getEndpointHandleForName (endpointID);
}

template <typename ProcessorClass>
kit::com::String* GeneratedEngine<ProcessorClass>::link (CacheDatabaseInterface*)
{
    // Also sets loaded, so a call to link without a prior load reports both states as true.
    loaded = true;
    linked = true;
    return nullptr;
}

template <typename ProcessorClass>
PerformerInterface* GeneratedEngine<ProcessorClass>::createPerformer()
{
    // Settings are read only when the performer is created; a later setBuildSettings does not
    // change performers that already exist.
    auto settingsView = settings.value.getView();
    auto sessionID = getSessionIDForNewPerformer (settingsView);
    auto frequency = getFrequencyForNewPerformer (settingsView);

    // A refused frequency throws out of the constructor, which frees the object.
    return new Performer (sessionID, frequency);
}

// This is the one instantiation that the extern template declaration in veltane_engine.h refers
// to.
template class GeneratedEngine<performer::Veltane>;

Engine createVeltaneEngine()
{
    return GeneratedEngine<performer::Veltane>::create();
}

} // namespace trel
