/*
 * Converts values arriving for engine endpoints into one of the data types each endpoint declares,
 * and wraps raw output data in typed views. initialise builds one entry per input and output
 * endpoint and maps engine handles to the entries. It also sizes a single conversion area to the
 * largest view type, where stream types become arrays of streamFrames frames when that is 2 or
 * more, and points every scratch and output view at that area. coerceValueToMatchingType finds the
 * input by handle and returns the caller's own data when a declared type matches exactly;
 * otherwise it writes a converted copy into the area through ScratchSpace::coerceToTargetType.
 * Because all views share the one area, a converted result lasts only until the next conversion,
 * and initialise must run before any lookup.
 */
#include "engine/endpoint_coercion.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace trel
{

namespace
{
    using kit::value::Type;
    using kit::value::ValueView;

    bool isSpace (char c) noexcept
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    }

    std::string_view skipLeadingSpace (std::string_view s) noexcept
    {
        while (! s.empty() && isSpace (s.front()))
            s.remove_prefix (1);

        return s;
    }

    // The base-10 integer at the start of a text (after blanks, with an optional
    // sign), saturated to the range of IntType; 0 when there is none.
    template <typename IntType>
    IntType parseLeadingInteger (std::string_view text) noexcept
    {
        text = skipLeadingSpace (text);
        bool negative = false;

        if (! text.empty() && (text.front() == '+' || text.front() == '-'))
        {
            negative = text.front() == '-';
            text.remove_prefix (1);
        }

        // Accumulate as a negative number so that the minimum value fits.
        constexpr auto minValue = std::numeric_limits<IntType>::min();
        constexpr auto maxValue = std::numeric_limits<IntType>::max();
        IntType result = 0;
        bool overflow = false;

        for (auto c : text)
        {
            if (c < '0' || c > '9')
                break;

            const auto digit = static_cast<IntType> (c - '0');

            // After an overflow, the remaining digits are passed over without arithmetic until the
            // first non-digit.
            if (overflow)
                continue;

            // result stays at or below 0, so this bound is negative. Integer division truncates it
            // toward zero, which rounds it up to exactly the smallest result that can take another
            // digit without passing the minimum.
            if (result < (minValue + digit) / 10)
                overflow = true;
            else
                result = static_cast<IntType> (result * 10 - digit);
        }

        if (overflow)
            return negative ? minValue : maxValue;

        if (negative)
            return result;

        // Negation is only defined down to -maxValue. For int32 and "2147483648", the digits reach
        // -2147483648 without overflow, which is below -2147483647, so the maximum is returned;
        // for "-2147483648", the same result was returned unchanged above.
        return result < -maxValue ? maxValue : static_cast<IntType> (-result);
    }

    // The decimal floating-point number at the start of a text (after blanks, with
    // an optional sign); 0 when there is none. Locale-independent.
    double parseLeadingDouble (std::string_view text) noexcept
    {
        text = skipLeadingSpace (text);

        // from_chars accepts no leading '+', so it is removed here. A '-' straight after it is
        // then refused, making "+-5" read 0 rather than -5.
        if (! text.empty() && text.front() == '+')
        {
            text.remove_prefix (1);

            if (! text.empty() && text.front() == '-')
                return 0;
        }

        double result = 0;
        auto [ptr, ec] = std::from_chars (text.data(), text.data() + text.size(), result);

        if (ec == std::errc::result_out_of_range)
        {
            // from_chars leaves the value untouched on overflow or underflow: decide
            // which by the exponent's sign.
            auto body = text.substr (0, static_cast<size_t> (ptr - text.data()));
            // A negative exponent marks underflow: "1e-400" gives 0.0 and "-1e-400" gives -0.0,
            // while "1e400" and "-1e400" give the two infinities.
            auto e = body.find_first_of ("eE");
            bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
            bool negative = ! text.empty() && text.front() == '-';

            if (tiny)
                return negative ? -0.0 : 0.0;

            return negative ? -std::numeric_limits<double>::infinity()
                            : std::numeric_limits<double>::infinity();
        }

        // Text with no number at its start, such as "abc", reads 0. Anything after the number is
        // ignored, so "2.5dB" reads 2.5.
        if (ec != std::errc())
            return 0;

        return result;
    }

    double getDouble (const ValueView& source)
    {
        // Strings go by their leading number; void, objects, lists and other kinds read 0.
        if (source.isInt() || source.isFloat())  return source.get<double>();
        if (source.isBool())                     return source.getBool() ? 1.0 : 0.0;
        if (source.isString())                   return parseLeadingDouble (source.getString());
        return 0;
    }

    // A double as a float without undefined behaviour for values beyond float's range.
    float toFloat (double d) noexcept
    {
        constexpr auto maxFloat = static_cast<double> (std::numeric_limits<float>::max());

        // Beyond float's range, the result is an infinity of the same sign, so 1e39 gives +inf.
        // NaN fails both tests and converts as NaN.
        if (d > maxFloat)   return std::numeric_limits<float>::infinity();
        if (d < -maxFloat)  return -std::numeric_limits<float>::infinity();
        return static_cast<float> (d);
    }

    template <typename T>
    void writeRaw (ValueView& target, T value) noexcept
    {
        // Writes sizeof (T) bytes at the target's data; the switch below passes the type that the
        // target's main type stores.
        std::memcpy (target.getRawData(), &value, sizeof (T));
    }

    void zeroRaw (ValueView& target) noexcept
    {
        // Types with no data bytes are left alone.
        if (auto size = target.getRawDataSize(); size > 0)
            std::memset (target.getRawData(), 0, size);
    }

    bool isList (const ValueView& v) noexcept    { return v.isVector() || v.isArray(); }
}

//==============================================================================
EndpointTypeCoercionHelperList::EndpointTypeCoercionHelperList()
    : dictionary (std::make_unique<Dictionary>())
{}

EndpointTypeCoercionHelperList::~EndpointTypeCoercionHelperList() = default;

//==============================================================================
kit::value::StringDictionary::Handle EndpointTypeCoercionHelperList::Dictionary::getHandleForString (std::string_view)
{
    // Every string gets an empty handle: this dictionary adds nothing and only resolves handles
    // the performer already knows.
    return {};
}

std::string_view EndpointTypeCoercionHelperList::Dictionary::getStringForHandle (Handle handle) const
{
    // With no performer, or when the performer returns no text for the handle, the string is
    // empty.
    if (! performer)
        return {};

    size_t length = 0;
    auto* text = performer.performer->getStringForHandle (handle.handle, length);

    if (text == nullptr)
        return {};

    return { text, length };
}

//==============================================================================
template <typename IntType>
IntType EndpointTypeCoercionHelperList::ScratchSpace::getInt (const ValueView& source)
{
    if (source.isInt() || source.isFloat())  return source.get<IntType>();   // truncates and saturates; NaN gives 0
    if (source.isBool())                     return source.getBool() ? 1 : 0;
    // "  7 apples" gives 7; "x7" gives 0.
    if (source.isString())                   return parseLeadingInteger<IntType> (source.getString());
    return 0;
}

// Explicit instantiations for the two integer widths that the coercion below uses.
template int32_t EndpointTypeCoercionHelperList::ScratchSpace::getInt<int32_t> (const ValueView&);
template int64_t EndpointTypeCoercionHelperList::ScratchSpace::getInt<int64_t> (const ValueView&);

bool EndpointTypeCoercionHelperList::ScratchSpace::coerceToTargetType (ValueView& target, const ValueView& source)
{
    const auto& targetType = target.getType();

    // An identical type needs no conversion, so its bytes are copied as they are. memmove keeps
    // the copy defined even if the two buffers overlap.
    if (targetType == source.getType())
    {
        if (auto size = targetType.getValueDataSize(); size > 0)
            std::memmove (target.getRawData(), source.getRawData(), size);

        return true;
    }

    // A void source holds nothing to convert into any other type.
    if (source.isVoid())
        return false;

    switch (targetType.getMainType())
    {
        // A void target stores no bytes, so any non-void source is accepted.
        case Type::MainType::void_:
            return true;

        case Type::MainType::int32:
            writeRaw (target, getInt<int32_t> (source));
            return true;

        case Type::MainType::boolean:
            // Bools are stored as 32-bit 0 or 1; any other number would not read
            // back as the same bool everywhere.
            writeRaw (target, static_cast<int32_t> (getInt<int32_t> (source) != 0 ? 1 : 0));
            return true;

        case Type::MainType::int64:
            writeRaw (target, getInt<int64_t> (source));
            return true;

        case Type::MainType::float32:
            writeRaw (target, toFloat (getDouble (source)));
            return true;

        case Type::MainType::float64:
            writeRaw (target, getDouble (source));
            return true;

        case Type::MainType::vector:
        case Type::MainType::array:
        {
            // Lists convert element by element. A source [1, 2] into a four-element float vector
            // converts elements 0 and 1 and zeroes 2 and 3; surplus source elements are ignored.
            // The first element that fails fails the whole value, with earlier elements already
            // written.
            const auto numTarget = target.size();

            if (isList (source))
            {
                const auto numSource = source.size();
                const auto numToConvert = std::min (numTarget, numSource);

                for (uint32_t i = 0; i < numToConvert; ++i)
                {
                    auto element = target[i];

                    if (! coerceToTargetType (element, source[i]))
                        return false;
                }

                // Starts at numSource, so it does nothing when the source has as many elements as
                // the target or more.
                for (uint32_t i = numSource; i < numTarget; ++i)
                {
                    auto element = target[i];
                    zeroRaw (element);
                }

                return true;
            }

            // A one-element vector takes a scalar, so 3 can go into a vector<int32, 1>.
            if (targetType.isVector() && numTarget == 1)
            {
                auto element = target[0];
                return coerceToTargetType (element, source);
            }

            // Only an object can take the member-wise rule, and a list target is
            // not one: reporting success here would hand on stale bytes.
            return false;
        }

        case Type::MainType::object:
        {
            if (! source.isObject())
                return false;

            // Each target member is filled from the source member of the same name. The first
            // member that fails ends the conversion, with earlier members already written.
            const auto numMembers = targetType.getNumMembers();

            for (uint32_t i = 0; i < numMembers; ++i)
            {
                auto member = target.getObjectMemberAt (i);

                if (! coerceToTargetType (member.value, source[member.name]))
                    return false;
            }

            return true;
        }

        // Nothing converts into a string target.
        case Type::MainType::string:
        default:
            return false;
    }
}

//==============================================================================
EndpointTypeCoercionHelperList::CoercionResult
EndpointTypeCoercionHelperList::InputEndpoint::coerceValueToMatchingType (const ValueView& value)
{
    // An endpoint with no declared types gives the default result.
    if (scratch.empty())
        return {};

    const auto& valueType = value.getType();

    // An exact type match is returned pointing at the caller's own data, without copying, so that
    // result is valid only while value is.
    for (uint32_t i = 0; i < scratch.size(); ++i)
        if (scratch[i].type == valueType)
            return { value.getRawData(), scratch[i].dataSize, true, i };

    uint32_t lastTried = 0;

    // Declared types are tried in order, and the first that accepts the value wins. Every scratch
    // view writes into the shared conversion area, so a later try overwrites an earlier one's
    // bytes.
    for (uint32_t i = 0; i < scratch.size(); ++i)
    {
        lastTried = i;
        auto target = scratch[i].view;

        if (ScratchSpace::coerceToTargetType (target, value))
            return { target.getRawData(), scratch[i].dataSize, true, i };
    }

    // On failure, the index is that of the last type tried.
    return { nullptr, 0, false, lastTried };
}

//==============================================================================
Type EndpointTypeCoercionHelperList::getViewType (const Type& type, uint32_t numFrames)
{
    // A float type with 512 frames becomes an array of 512 floats. 0 or 1 frames keep the type,
    // which is how non-stream endpoints, passed 0, stay unframed.
    if (numFrames < 2)
        return type;

    return Type::createArray (type, numFrames);
}

void EndpointTypeCoercionHelperList::initialise (const Engine& engine)
{
    initialise (engine.getInputEndpoints(), engine.getOutputEndpoints(),
                [&engine] (std::string_view endpointID) -> EndpointHandle
                {
                    return engine.getEndpointHandle (endpointID);
                });
}

void EndpointTypeCoercionHelperList::initialise (const EndpointDetailsList& inputDetails,
                                                 const EndpointDetailsList& outputDetails,
                                                 const std::function<EndpointHandle (std::string_view)>& getHandle)
{
    inputs.clear();
    inputsByHandle.clear();
    outputs.clear();
    outputsByHandle.clear();
    // Clearing the lists and replacing the dictionary invalidates every entry and view pointer
    // handed out by an earlier initialise.
    dictionary = std::make_unique<Dictionary>();

    size_t largestDataSize = 0;

    auto makeViewType = [&] (const EndpointDetails& details, const Type& dataType)
    {
        auto viewType = getViewType (dataType, details.endpointType == EndpointType::stream ? streamFrames : 0);
        largestDataSize = std::max (largestDataSize, viewType.getValueDataSize());
        return viewType;
    };

    for (auto& details : inputDetails)
    {
        InputEndpoint entry;
        entry.endpointID = std::string (details.endpointID);
        entry.endpointType = details.endpointType;

        for (auto& dataType : details.dataTypes)
        {
            ScratchSpace s;
            s.type = makeViewType (details, dataType);
            s.dataSize = static_cast<uint32_t> (s.type.getValueDataSize());
            entry.scratch.push_back (std::move (s));
        }

        inputs.push_back (std::move (entry));
        // With no handle lookup, every endpoint maps under handle 0, and each later mapping
        // replaces the one before.
        addMapping (inputs.back().endpointID, getHandle ? getHandle (inputs.back().endpointID) : 0);
    }

    for (auto& details : outputDetails)
    {
        OutputEntry entry;
        entry.endpointID = std::string (details.endpointID);
        entry.endpointType = details.endpointType;

        for (auto& dataType : details.dataTypes)
            entry.views.emplace_back (makeViewType (details, dataType), nullptr);

        outputs.push_back (std::move (entry));
        addMapping (outputs.back().endpointID, getHandle ? getHandle (outputs.back().endpointID) : 0);
    }

    // The views are made only after every entry is in place and the area has its final size, so
    // their pointers go to the buffer that conversions write. Resizing conversionArea later would
    // leave them pointing at freed memory.
    conversionArea.assign (largestDataSize, 0);
    auto* area = conversionArea.data();

    auto dictionaryFor = [this] (const Type& t) -> kit::value::StringDictionary*
    {
        // Only types that hold strings get the dictionary for their handles.
        return t.usesStrings() ? dictionary.get() : nullptr;
    };

    for (auto& input : inputs)
        for (auto& s : input.scratch)
            s.view = ValueView (s.type, area, dictionaryFor (s.type));

    for (auto& output : outputs)
        for (auto& v : output.views)
            v = ValueView (v.getType(), area, dictionaryFor (v.getType()));
}

void EndpointTypeCoercionHelperList::addMapping (std::string_view endpointID, EndpointHandle handle)
{
    for (size_t i = 0; i < inputs.size(); ++i)
    {
        if (inputs[i].endpointID == endpointID)
        {
            // Inputs are searched first; an ID that matches neither list adds no mapping.
            inputsByHandle[handle] = i;
            return;
        }
    }

    for (size_t i = 0; i < outputs.size(); ++i)
    {
        if (outputs[i].endpointID == endpointID)
        {
            outputsByHandle[handle] = i;
            return;
        }
    }
}

const EndpointTypeCoercionHelperList::InputEndpoint* EndpointTypeCoercionHelperList::findInput (EndpointHandle handle) const
{
    auto found = inputsByHandle.find (handle);
    return found != inputsByHandle.end() ? std::addressof (inputs[found->second]) : nullptr;
}

EndpointTypeCoercionHelperList::InputEndpoint* EndpointTypeCoercionHelperList::findInput (EndpointHandle handle)
{
    auto found = inputsByHandle.find (handle);
    return found != inputsByHandle.end() ? std::addressof (inputs[found->second]) : nullptr;
}

const EndpointTypeCoercionHelperList::OutputEntry* EndpointTypeCoercionHelperList::findOutput (EndpointHandle handle) const
{
    auto found = outputsByHandle.find (handle);
    return found != outputsByHandle.end() ? std::addressof (outputs[found->second]) : nullptr;
}

const ValueView* EndpointTypeCoercionHelperList::getOutputView (EndpointHandle handle, uint32_t typeIndex, const void* data)
{
    auto found = outputsByHandle.find (handle);

    if (found == outputsByHandle.end())
        return nullptr;

    auto& views = outputs[found->second].views;

    if (typeIndex >= views.size())
        return nullptr;

    auto& view = views[typeIndex];
    // The view is repointed at the caller's data in place, with nothing copied. The returned view
    // reads that data until the next call for this output type or the next initialise.
    view.setRawData (const_cast<void*> (data));
    return std::addressof (view);
}

//==============================================================================
EndpointTypeCoercionHelperList::CoercionResult
EndpointTypeCoercionHelperList::coerceValueToMatchingType (EndpointHandle handle, const ValueView& value, EndpointType kind)
{
    auto* input = findInput (handle);

    if (input == nullptr || input->endpointType != kind)
        return {};

    // An event object with no class name but a string "_type" member is rebuilt as an object of
    // that class, with every other member copied. For example, {"_type": "Note", "pitch": 60}
    // becomes a Note object with member pitch.
    if (kind == EndpointType::event && value.isObject() && value.getObjectClassName().empty())
    {
        auto typeMember = value["_type"];

        if (typeMember.isString())
        {
            auto rebuilt = kit::value::createObject (typeMember.getString());

            value.visitObjectMembers ([&] (std::string_view name, const ValueView& member)
            {
                if (name != "_type")
                    rebuilt.addMember (name, member);
            });

            // The rebuilt object dies here; an exact match would point into it.
            return copyIntoConversionArea (input->coerceValueToMatchingType (rebuilt.getView()));
        }
    }

    return input->coerceValueToMatchingType (value);
}

EndpointTypeCoercionHelperList::CoercionResult EndpointTypeCoercionHelperList::copyIntoConversionArea (CoercionResult result)
{
    // Failed results and data already in the area are returned unchanged; otherwise the bytes are
    // copied in and the result is repointed at the area.
    if (! result.ok || result.data == conversionArea.data())
        return result;

    if (result.dataSize > conversionArea.size())
        return { nullptr, 0, false, result.typeIndex };

    if (result.dataSize > 0)
        std::memmove (conversionArea.data(), result.data, result.dataSize);

    result.data = conversionArea.data();
    return result;
}

} // namespace trel
