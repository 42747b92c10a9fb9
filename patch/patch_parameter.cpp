#include "patch/patch_parameter.h"
#include "patch/client_values.h"

#include "kit/text.h"
#include "patch/client_event_queue.h"
#include "patch/patch_renderer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace trel
{

namespace
{

//==============================================================================
// Text helpers. Everything here is independent of the process locale: a host
// running under a comma-decimal locale must read and write the same texts.

constexpr bool isSpace (char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

using kit::text::trim;

bool equalsIgnoringASCIICase (std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;

    auto lower = [] (char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char> (c - 'A' + 'a') : c; };

    for (size_t i = 0; i < a.size(); ++i)
        if (lower (a[i]) != lower (b[i]))
            return false;

    return true;
}

enum class NumberParse { ok, none, outOfRange };

/// Reads the longest prefix of a text that is a floating-point number, as the
/// C library's strtod does in the "C" locale: leading white space, an optional
/// sign, decimal or hexadecimal ("0x") forms, "inf", "infinity" and "nan".
NumberParse parseLeadingNumber (std::string_view text, double& result) noexcept
{
    size_t pos = 0;

    while (pos < text.size() && isSpace (text[pos]))
        ++pos;

    bool negative = false;

    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
    {
        negative = text[pos] == '-';
        ++pos;
    }

    // std::from_chars takes no sign (other than a '-'), and no hex prefix.
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        return NumberParse::none;

    auto* begin = text.data() + pos;
    auto* end = text.data() + text.size();
    double value = 0;

    if (end - begin > 2 && begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X'))
    {
        auto r = std::from_chars (begin + 2, end, value, std::chars_format::hex);

        if (r.ec == std::errc::result_out_of_range)
            return NumberParse::outOfRange;

        if (r.ec == std::errc() && r.ptr != begin + 2)
        {
            result = negative ? -value : value;
            return NumberParse::ok;
        }

        // "0x" without hex digits reads as the number 0 followed by an 'x'.
    }

    auto r = std::from_chars (begin, end, value, std::chars_format::general);

    if (r.ec == std::errc::result_out_of_range)
        return NumberParse::outOfRange;

    if (r.ec != std::errc() || r.ptr == begin)
        return NumberParse::none;

    result = negative ? -value : value;
    return NumberParse::ok;
}

//==============================================================================
// Annotation members. A member that is absent, of another type or not
// convertible gives the caller's default.

std::optional<std::string> readString (const kit::value::ValueView& annotation, std::string_view name)
{
    auto v = annotation[name];

    if (v.isString())
        return std::string (v.getString());

    return {};
}

std::optional<double> readNumber (const kit::value::ValueView& annotation, std::string_view name)
{
    auto v = annotation[name];

    if (v.isInt32())     return static_cast<double> (v.getInt32());
    if (v.isInt64())     return static_cast<double> (v.getInt64());
    if (v.isFloat32())   return static_cast<double> (v.getFloat32());
    if (v.isFloat64())   return v.getFloat64();
    if (v.isBool())      return v.getBool() ? 1.0 : 0.0;

    if (v.isString())
    {
        double d = 0;

        if (parseLeadingNumber (v.getString(), d) == NumberParse::ok)
            return d;
    }

    return {};
}

/// A float member. Values that are not finite as floats (a "nan" text, or a
/// number beyond the float range) give the default: a range or initial value
/// that is not finite would reach the processor through every later setValue.
float readFloat (const kit::value::ValueView& annotation, std::string_view name, float defaultValue)
{
    if (auto d = readNumber (annotation, name))
    {
        auto f = static_cast<float> (*d);

        if (std::isfinite (f))
            return f;
    }

    return defaultValue;
}

bool readBool (const kit::value::ValueView& annotation, std::string_view name, bool defaultValue)
{
    return client_values::readFlag (annotation[name], defaultValue);
}

int32_t readInt32 (const kit::value::ValueView& annotation, std::string_view name, int32_t defaultValue)
{
    if (auto d = readNumber (annotation, name))
    {
        if (std::isnan (*d))
            return 0;

        // Truncated toward zero and saturated to the int32 range.
        auto t = std::trunc (*d);

        if (t <= static_cast<double> (std::numeric_limits<int32_t>::min()))  return std::numeric_limits<int32_t>::min();
        if (t >= static_cast<double> (std::numeric_limits<int32_t>::max()))  return std::numeric_limits<int32_t>::max();
        return static_cast<int32_t> (t);
    }

    return defaultValue;
}

std::vector<std::string> splitOptions (std::string text)
{
    if (text.size() > 1 && text.front() == '"' && text.back() == '"')
        text = text.substr (1, text.size() - 2);

    std::vector<std::string> options;
    size_t start = 0;

    for (;;)
    {
        auto bar = text.find ('|', start);

        if (bar == std::string::npos)
        {
            options.push_back (text.substr (start));
            return options;
        }

        options.push_back (text.substr (start, bar - start));
        start = bar + 1;
    }
}

//==============================================================================
float roundHalfAwayFromZero (float v) noexcept    { return std::round (v); }


/// The bin of t (0..1) when the range is cut into n equal bins.
uint64_t getBinIndex (float t, uint64_t n) noexcept
{
    const float scaled = t * static_cast<float> (n);
    uint64_t i = 0;

    // n is below 2^63 (see getNumSteps), so any scaled value below it converts.
    if (scaled > 0.0f)
        i = scaled < static_cast<float> (n) ? static_cast<uint64_t> (scaled) : n;

    return std::min (i, n - 1);
}

/// The integer part of |v| + 0.5 in decimal digits ("nan" and "inf" for the
/// non-finite values).
std::string formatRoundedMagnitude (float v)
{
    if (std::isnan (v))    return "nan";
    if (std::isinf (v))    return "inf";

    const double x = std::floor (std::fabs (static_cast<double> (v)) + 0.5);

    if (x < 9.0e18)
        return std::to_string (static_cast<uint64_t> (x));

    // Beyond 64-bit integers (a float reaches 3.4e38): the double's exact digits.
    char buffer[400];
    auto r = std::to_chars (buffer, buffer + sizeof (buffer), x, std::chars_format::fixed, 0);
    return std::string (buffer, r.ptr);
}

std::string applyFormatString (std::string_view format, float v)
{
    // Paddings wider than this are cut: a display text never needs more, and a
    // malformed annotation must not make a gigabyte of zeros.
    constexpr uint32_t maxWidth = 256;

    std::string result;
    size_t i = 0;

    while (i < format.size())
    {
        if (format[i] != '%')
        {
            result += format[i++];
            continue;
        }

        size_t j = i + 1;
        std::string_view sign = v < 0 ? "-" : "";

        if (j < format.size() && format[j] == '+')
        {
            ++j;

            if (v >= 0)
                sign = "+";
        }

        const char padChar = j < format.size() ? format[j] : 0;
        uint32_t width = 0;

        for (; j < format.size() && format[j] >= '0' && format[j] <= '9'; ++j)
            width = std::min (maxWidth, width * 10 + static_cast<uint32_t> (format[j] - '0'));

        const char conversion = j < format.size() ? format[j] : 0;

        if (conversion == 'd')
        {
            auto digits = formatRoundedMagnitude (v);
            result += sign;

            if (padChar == '0' && digits.size() < width)
                result.append (width - digits.size(), '0');

            result += digits;
            i = j + 1;
        }
        else if (conversion == 'f')
        {
            result += sign;
            result += kit::text::floatToString (std::fabs (v), static_cast<int> (width), width == 0);
            i = j + 1;
        }
        else
        {
            // Not a conversion: the '%' is kept and the next character read as usual.
            result += '%';
            ++i;
        }
    }

    return result;
}

} // namespace

//==============================================================================
bool PatchParameterProperties::isParameterEndpoint (const EndpointDetails& endpoint)
{
    if (! endpoint.isInput || endpoint.isStream())
        return false;

    if (! endpoint.annotation.isObject() || ! endpoint.annotation.hasObjectMember ("name"))
        return false;

    if (endpoint.dataTypes.size() != 1)
        return false;

    auto& type = endpoint.dataTypes.front();
    return type.isInt32() || type.isInt64() || type.isFloat32() || type.isFloat64() || type.isBool();
}

PatchParameterProperties PatchParameterProperties::fromEndpoint (const EndpointDetails& endpoint)
{
    PatchParameterProperties p;
    auto annotation = endpoint.annotation.getView();

    p.isEvent = endpoint.isEvent();
    p.endpointID = endpoint.endpointID;

    p.name  = readString (annotation, "name").value_or (endpoint.endpointID);
    p.unit  = readString (annotation, "unit").value_or (std::string());
    p.group = readString (annotation, "group").value_or (std::string());
    p.min   = readFloat (annotation, "min", 0.0f);
    p.max   = readFloat (annotation, "max", 1.0f);
    p.step  = readFloat (annotation, "step", 0.0f);

    p.integerOnly = endpoint.dataTypes.size() == 1
                     && (endpoint.dataTypes.front().isInt32() || endpoint.dataTypes.front().isInt64());

    auto text = readString (annotation, "text").value_or (std::string());

    if (! text.empty())
    {
        p.options = splitOptions (std::move (text));

        if (p.options.size() >= 2 && ! (annotation.hasObjectMember ("min") && annotation.hasObjectMember ("max")))
        {
            p.min = 0.0f;
            p.max = static_cast<float> (p.options.size() - 1);
        }
    }

    p.init        = readFloat (annotation, "init", p.min);
    p.automatable = readBool (annotation, "automatable", true);
    p.boolean     = readBool (annotation, "boolean", false);
    p.hidden      = readBool (annotation, "hidden", false);
    p.discrete    = readBool (annotation, "discrete", false);
    p.rampFrames  = std::max (0, readInt32 (annotation, "rampFrames", 0));

    return p;
}

std::optional<uint64_t> PatchParameterProperties::getNumSteps() const
{
    if (options.size() >= 2)
        return static_cast<uint64_t> (options.size());

    if (boolean)
        return 2;

    if (discrete && step > 0.0f)
    {
        const float k = (max - min) / step;

        // A range that is empty, reversed, or so fine that the step count is
        // beyond any integer leaves the parameter continuous.
        if (k >= 1.0f && k < 9.0e18f)
            return static_cast<uint64_t> (k) + 1;
    }

    return {};
}

float PatchParameterProperties::snapAndConstrainValue (float v) const
{
    if (auto n = getNumSteps(); n && *n >= 2)
    {
        const auto i = getBinIndex (getProportionOfRange (v, min, max), *n);
        float result = min + ((max - min) * static_cast<float> (i)) / static_cast<float> (*n - 1);

        if (! std::isfinite (result))
            result = min;

        return integerOnly ? roundHalfAwayFromZero (result) : result;
    }

    if (step > 0.0f)
        v = std::round (v / step) * step;

    if (v < min)   return min;
    if (v > max)   return max;
    return v;
}

std::optional<float> PatchParameterProperties::getStringAsValue (std::string_view text) const
{
    text = trim (text);

    if (options.size() >= 2)
    {
        const auto n = options.size();

        for (size_t i = 0; i < n; ++i)
        {
            if (equalsIgnoringASCIICase (text, trim (options[i])))
            {
                float value = min + ((max - min) * static_cast<float> (i)) / static_cast<float> (n - 1);
                return integerOnly ? roundHalfAwayFromZero (value) : value;
            }
        }
    }

    double d = 0;

    if (parseLeadingNumber (text, d) != NumberParse::ok)
        return {};

    // "inf", "nan" and numbers beyond the float range name no value a
    // parameter can take: refusing them here keeps them away from the host's
    // normalised values as well as from the performer.
    auto f = static_cast<float> (d);

    if (! std::isfinite (f))
        return {};

    return f;
}

std::string PatchParameterProperties::formatValue (float v) const
{
    if (options.empty())
        return kit::text::floatToString (v);

    if (options.size() == 1)
        return applyFormatString (options.front(), v);

    const auto n = static_cast<uint64_t> (options.size());
    return options[getBinIndex (getProportionOfRange (v, min, max), n)];
}

//==============================================================================
PatchParameter::PatchParameter (std::shared_ptr<Patch::PatchRenderer> owner,
                                const EndpointDetails& endpoint, EndpointHandle handle)
    : properties (PatchParameterProperties::fromEndpoint (endpoint)),
      endpointHandle (handle),
      lastValue (properties.init),
      renderer (owner)
{
}

bool PatchParameter::setValue (float value, bool forceSend, int32_t rampFrames, uint32_t /*timeoutMs*/)
{
    // A NaN is no value at all; an infinity is beyond one end of the range and
    // is limited to it like any other value out of range.
    if (std::isnan (value))
        return false;

    const float v = properties.snapAndConstrainValue (value);

    if (! std::isfinite (v))
        return false;

    if (v == getValue() && ! forceSend)
        return true;

    // Nothing below waits for another setter: setters on several threads (the
    // host's audio thread among them, which may have preempted another setter
    // on its processor) each take a sequence number at once, and every place
    // the value goes keeps only the newest sequence it has seen.
    const auto sequence = takeNextSequence (sequenceCounter);
    auto owner = renderer.lock();

    if (auto* performer = owner != nullptr ? owner->performer.get() : nullptr)
    {
        // The value is posted from the stack: this may run on the audio thread.
        float data = v;
        kit::value::ValueView view (kit::value::Type::createFloat32(), &data);
        const auto ramp = static_cast<uint32_t> (rampFrames >= 0 ? rampFrames : properties.rampFrames);

        // Only a value the endpoint cannot take fails here: nothing is stored,
        // and the processor keeps the value it had.
        if (! performer->postNewestValue (endpointHandle, view, ramp, sequence))
            return false;
    }

    // Stored only over an older sequence. Each failed swap means another
    // setter's swap went in, and each setter's goes in at most once.
    auto current = lastValue.word.load (std::memory_order_acquire);

    for (;;)
    {
        if (! isNewerSequence (sequence, StampedValue::sequenceOf (current)))
            return true;   // a newer value is in already: its setter tells everyone

        if (lastValue.word.compare_exchange_weak (current, StampedValue::pack (v, sequence),
                                                  std::memory_order_acq_rel, std::memory_order_acquire))
            break;
    }

    // The views' queue carries only "this parameter changed": its drain sends
    // each parameter's value as it is then, so the order of these posts does
    // not matter.
    if (owner != nullptr)
        owner->patch.getClientEventQueue().postParameterChange (properties.endpointID, v);

    notifyValueChange (v, sequence);
    return true;
}

void PatchParameter::notifyValueChange (float v, uint32_t sequence)
{
    if (! onValueChange)
        return;

    // Each setter reports its own value on its own thread (a host tells its own
    // changes apart by the thread). Setters' reports can overtake each other,
    // so after reporting, a setter whose value has been replaced meanwhile
    // reports the newer one: the last report made always carries the newest
    // value. Each repeat needs yet another set during the previous report; the
    // bound only keeps a setter from serving an endless stream of them, which
    // the setters of that stream then report themselves.
    constexpr int maxReports = 64;

    for (int i = 0; i < maxReports; ++i)
    {
        onValueChange (v);

        const auto now = lastValue.word.load (std::memory_order_acquire);

        if (StampedValue::sequenceOf (now) == sequence)
            return;

        v = StampedValue::valueOf (now);
        sequence = StampedValue::sequenceOf (now);
    }
}

} // namespace trel
