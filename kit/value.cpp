#include "kit/value.h"
#include "kit/value_internal.h"
#include "kit/bytes.h"

#include <algorithm>

namespace kit::value
{

using detail::ComplexType;
using detail::primitiveSize;
using bytes::readUnaligned;
using bytes::writeUnaligned;

namespace
{
[[noreturn]] void fail (const char* message)    { throw Error (message); }

size_t checkedAdd (size_t a, size_t b)
{
    size_t r;
    if (__builtin_add_overflow (a, b, &r))
        fail ("Value too large");
    return r;
}

size_t checkedMul (size_t a, size_t b)
{
    size_t r;
    if (__builtin_mul_overflow (a, b, &r))
        fail ("Value too large");
    return r;
}

bool isVectorElementKind (Type::MainType t) noexcept
{
    return t == Type::MainType::int32 || t == Type::MainType::int64 || t == Type::MainType::float32
        || t == Type::MainType::float64 || t == Type::MainType::boolean;
}

Type primitiveType (Type::MainType t)
{
    switch (t)
    {
        case Type::MainType::int32:    return Type::createInt32();
        case Type::MainType::int64:    return Type::createInt64();
        case Type::MainType::float32:  return Type::createFloat32();
        case Type::MainType::float64:  return Type::createFloat64();
        case Type::MainType::boolean:  return Type::createBool();
        case Type::MainType::string:   return Type::createString();
        default:                       return Type::createVoid();
    }
}

const char* primitiveName (Type::MainType t) noexcept
{
    switch (t)
    {
        case Type::MainType::void_:    return "void";
        case Type::MainType::int32:    return "int32";
        case Type::MainType::int64:    return "int64";
        case Type::MainType::float32:  return "float32";
        case Type::MainType::float64:  return "float64";
        case Type::MainType::boolean:  return "bool";
        case Type::MainType::string:   return "string";
        case Type::MainType::vector:   return "vector";
        case Type::MainType::array:    return "array";
        case Type::MainType::object:   return "object";
    }
    return "";
}

// Names are stored NUL-terminated in the binary form, so they end at the first NUL.
std::string_view upToNul (std::string_view s) noexcept
{
    auto n = s.find ('\0');
    return n == std::string_view::npos ? s : s.substr (0, n);
}

const std::vector<Type::ArrayRun> noRuns;
const std::vector<Type::ObjectMember> noMembers;

constexpr int maxDescriptionDepth = 64;
} // namespace

//==============================================================================
Type::Type (Type&& other) noexcept
    : mainType (other.mainType), vectorElementType (other.vectorElementType),
      vectorSize (other.vectorSize), complex (std::move (other.complex))
{
    other.mainType = MainType::void_;
    other.vectorElementType = MainType::void_;
    other.vectorSize = 0;
}

Type& Type::operator= (Type&& other) noexcept
{
    if (this != &other)
    {
        mainType = other.mainType;
        vectorElementType = other.vectorElementType;
        vectorSize = other.vectorSize;
        complex = std::move (other.complex);
        other.mainType = MainType::void_;
        other.vectorElementType = MainType::void_;
        other.vectorSize = 0;
    }
    return *this;
}

Type Type::createVector (const Type& elementType, uint32_t numElements)
{
    if (! isVectorElementKind (elementType.mainType))
        fail ("Invalid vector element type");

    Type t (MainType::vector);
    t.vectorElementType = elementType.mainType;
    t.vectorSize = numElements;
    return t;
}

Type Type::createEmptyArray()
{
    Type t (MainType::array);
    t.complex = std::make_shared<ComplexType>();
    return t;
}

Type Type::createArray (const Type& elementType, uint32_t count)
{
    auto t = createEmptyArray();
    t.addArrayElements (elementType, count);
    return t;
}

Type Type::createObject (std::string_view className)
{
    Type t (MainType::object);
    t.complex = std::make_shared<ComplexType>();
    t.complex->className = std::string (className);
    return t;
}

ComplexType& Type::getMutableComplex()
{
    if (complex.use_count() != 1)
        complex = std::make_shared<ComplexType> (*complex);

    return *complex;
}

bool Type::isUniformArray() const noexcept
{
    return isArray() && complex->runs.size() == 1;
}

bool Type::isObjectWithClassName (std::string_view name) const noexcept
{
    return isObject() && complex->className == name;
}

std::string_view Type::getObjectClassName() const noexcept
{
    return isObject() ? std::string_view (complex->className) : std::string_view();
}

uint32_t Type::getNumElements() const noexcept
{
    if (isVector())  return vectorSize;
    if (isArray())   return complex->numElements;
    return 0;
}

Type Type::getElementType() const
{
    if (isVector())
        return primitiveType (vectorElementType);

    if (isUniformArray())
        return complex->runs.front().elementType;

    fail ("Type has no single element type");
}

Type Type::getArrayElementType (uint32_t index) const
{
    if (isVector() && index < vectorSize)
        return primitiveType (vectorElementType);

    if (isArray())
    {
        for (auto& run : complex->runs)
        {
            if (index < run.count)
                return run.elementType;

            index -= run.count;
        }
    }

    fail ("Index out of range");
}

uint32_t Type::getNumMembers() const noexcept
{
    return isObject() ? static_cast<uint32_t> (complex->members.size()) : 0;
}

Type::MemberNameAndType Type::getObjectMember (uint32_t index) const
{
    if (! isObject() || index >= complex->members.size())
        fail ("Index out of range");

    auto& m = complex->members[index];
    return { m.name, m.type };
}

int Type::getObjectMemberIndex (std::string_view name) const noexcept
{
    if (isObject())
    {
        auto& members = complex->members;
        for (size_t i = 0; i < members.size(); ++i)
            if (members[i].name == name)
                return static_cast<int> (i);
    }

    return -1;
}

size_t Type::getValueDataSize() const noexcept
{
    switch (mainType)
    {
        case MainType::vector:  return vectorSize * primitiveSize (vectorElementType);
        case MainType::array:
        case MainType::object:  return complex->dataSize;
        default:                return primitiveSize (mainType);
    }
}

bool Type::usesStrings() const noexcept
{
    if (isString())
        return true;

    return (isArray() || isObject()) && complex->usesStrings;
}

const std::vector<Type::ArrayRun>& Type::getArrayRuns() const noexcept
{
    return isArray() ? complex->runs : noRuns;
}

const std::vector<Type::ObjectMember>& Type::getObjectMembers() const noexcept
{
    return isObject() ? complex->members : noMembers;
}

void Type::addArrayElements (const Type& elementType, uint32_t count)
{
    if (! isArray())
        fail ("Type is not an array");

    if (count == 0)
        return;

    auto elementSize = elementType.getValueDataSize();
    auto newDataSize = checkedAdd (complex->dataSize, checkedMul (elementSize, count));
    uint32_t newCount;

    if (__builtin_add_overflow (complex->numElements, count, &newCount))
        fail ("Too many array elements");

    auto usesStringsNow = elementType.usesStrings();
    auto& c = getMutableComplex();

    if (! c.runs.empty() && c.runs.back().elementType == elementType)
        c.runs.back().count += count;
    else
        c.runs.push_back ({ count, elementType, elementSize });

    c.numElements = newCount;
    c.dataSize = newDataSize;
    c.usesStrings = c.usesStrings || usesStringsNow;
}

void Type::addObjectMember (std::string_view name, const Type& memberType)
{
    if (! isObject())
        fail ("Type is not an object");

    auto offset = complex->dataSize;
    auto newDataSize = checkedAdd (offset, memberType.getValueDataSize());
    auto usesStringsNow = memberType.usesStrings();
    auto& c = getMutableComplex();
    c.members.push_back ({ std::string (name), memberType, offset });
    c.dataSize = newDataSize;
    c.usesStrings = c.usesStrings || usesStringsNow;
}

bool Type::operator== (const Type& other) const noexcept
{
    if (mainType != other.mainType)
        return false;

    if (isVector())
        return vectorElementType == other.vectorElementType && vectorSize == other.vectorSize;

    if (isArray() || isObject())
    {
        if (complex == other.complex)
            return true;

        auto& a = *complex;
        auto& b = *other.complex;

        if (a.dataSize != b.dataSize || a.className != b.className
             || a.runs.size() != b.runs.size() || a.members.size() != b.members.size())
            return false;

        for (size_t i = 0; i < a.runs.size(); ++i)
            if (a.runs[i].count != b.runs[i].count || a.runs[i].elementType != b.runs[i].elementType)
                return false;

        for (size_t i = 0; i < a.members.size(); ++i)
            if (a.members[i].name != b.members[i].name || a.members[i].type != b.members[i].type)
                return false;
    }

    return true;
}

//==============================================================================
Value Type::toValue() const
{
    auto v = kit::value::createObject ({});
    v.addMember ("type", primitiveName (mainType));

    auto addSize = [&v] (uint32_t n)
    {
        if (n <= static_cast<uint32_t> (std::numeric_limits<int32_t>::max()))
            v.addMember ("size", static_cast<int32_t> (n));
        else
            v.addMember ("size", static_cast<int64_t> (n));
    };

    if (isVector())
    {
        v.addMember ("element", primitiveType (vectorElementType).toValue());
        addSize (vectorSize);
    }
    else if (isUniformArray())
    {
        v.addMember ("element", complex->runs.front().elementType.toValue());
        addSize (complex->numElements);
    }
    else if (isArray())
    {
        auto types = kit::value::createEmptyArray();

        for (auto& run : complex->runs)
        {
            auto d = run.elementType.toValue();
            for (uint32_t i = 0; i < run.count; ++i)
                types.addArrayElement (d);
        }

        v.addMember ("types", types);
    }
    else if (isObject())
    {
        if (! complex->className.empty())
            v.addMember ("class", complex->className);

        auto members = kit::value::createObject ({});

        for (auto& m : complex->members)
            members.addMember (m.name, m.type.toValue());

        v.addMember ("members", members);
    }

    return v;
}

namespace
{
[[noreturn]] void badDescription()  { fail ("Invalid type description"); }

uint32_t readDescriptionCount (const ValueView& v)
{
    if (v.isInt())
    {
        auto n = v.get<int64_t>();
        if (n >= 0 && n <= static_cast<int64_t> (std::numeric_limits<uint32_t>::max()))
            return static_cast<uint32_t> (n);
    }
    else if (v.isFloat())
    {
        auto d = v.get<double>();
        if (d >= 0 && d <= static_cast<double> (std::numeric_limits<uint32_t>::max()) && d == static_cast<double> (static_cast<uint32_t> (d)))
            return static_cast<uint32_t> (d);
    }

    badDescription();
}

Type typeFromDescription (const ValueView& v, int depth)
{
    if (depth > maxDescriptionDepth || ! v.isObject())
        badDescription();

    auto kindValue = v["type"];

    if (! kindValue.isString())
        badDescription();

    auto kind = kindValue.getString();

    if (kind == "void")     return Type::createVoid();
    if (kind == "int32")    return Type::createInt32();
    if (kind == "int64")    return Type::createInt64();
    if (kind == "float32")  return Type::createFloat32();
    if (kind == "float64")  return Type::createFloat64();
    if (kind == "bool")     return Type::createBool();
    if (kind == "string")   return Type::createString();

    if (kind == "vector")
    {
        auto element = typeFromDescription (v["element"], depth + 1);

        if (! isVectorElementKind (element.getMainType()))
            badDescription();

        return Type::createVector (element, readDescriptionCount (v["size"]));
    }

    if (kind == "array")
    {
        if (v.hasObjectMember ("types"))
        {
            auto types = v["types"];

            if (! (types.isArray() || types.isVector()))
                badDescription();

            auto t = Type::createEmptyArray();

            for (auto e : types)
                t.addArrayElements (typeFromDescription (e, depth + 1), 1);

            return t;
        }

        return Type::createArray (typeFromDescription (v["element"], depth + 1), readDescriptionCount (v["size"]));
    }

    if (kind == "object")
    {
        std::string_view className;

        if (v.hasObjectMember ("class"))
        {
            auto c = v["class"];

            if (! c.isString())
                badDescription();

            className = c.getString();
        }

        auto t = Type::createObject (className);

        if (v.hasObjectMember ("members"))
        {
            auto members = v["members"];

            if (! members.isObject())
                badDescription();

            members.visitObjectMembers ([&] (std::string_view name, const ValueView& m)
            {
                t.addObjectMember (name, typeFromDescription (m, depth + 1));
            });
        }

        return t;
    }

    badDescription();
}
} // namespace

Type Type::fromValue (const ValueView& v)
{
    return typeFromDescription (v, 0);
}

std::string Type::getDescription() const
{
    if (isVector())
        return "vector<" + std::string (primitiveName (vectorElementType)) + ", " + std::to_string (vectorSize) + ">";

    if (isUniformArray())
        return "array<" + complex->runs.front().elementType.getDescription() + ", " + std::to_string (complex->numElements) + ">";

    if (isArray())
    {
        std::string s = "array (";
        bool first = true;

        for (auto& run : complex->runs)
        {
            if (! first)
                s += ", ";

            first = false;
            s += run.elementType.getDescription();

            if (run.count != 1)
                s += " x" + std::to_string (run.count);
        }

        return s + ")";
    }

    if (isObject())
    {
        std::string s = "object ";

        if (! complex->className.empty())
            s += complex->className + " ";

        s += "{";
        bool first = true;

        for (auto& m : complex->members)
        {
            s += first ? " " : ", ";
            first = false;
            s += m.name + ": " + m.type.getDescription();
        }

        return s + (first ? "}" : " }");
    }

    return primitiveName (mainType);
}

//==============================================================================
SimpleStringDictionary::SimpleStringDictionary (const SimpleStringDictionary&) = default;
SimpleStringDictionary::SimpleStringDictionary (SimpleStringDictionary&& other) noexcept
    : strings (std::move (other.strings)), sortedHandles (std::move (other.sortedHandles)), indexedBytes (other.indexedBytes)
{
    other.clear();
}

SimpleStringDictionary& SimpleStringDictionary::operator= (const SimpleStringDictionary&) = default;
SimpleStringDictionary& SimpleStringDictionary::operator= (SimpleStringDictionary&& other) noexcept
{
    if (this != &other)
    {
        strings = std::move (other.strings);
        sortedHandles = std::move (other.sortedHandles);
        indexedBytes = other.indexedBytes;
        other.clear();
    }
    return *this;
}

SimpleStringDictionary::~SimpleStringDictionary() = default;

void SimpleStringDictionary::clear() noexcept
{
    strings.clear();
    sortedHandles.clear();
    indexedBytes = 0;
}

void SimpleStringDictionary::setRawData (std::string_view table)
{
    if (! table.empty() && table.back() != 0)
        fail ("Malformed data");

    strings.assign (table.begin(), table.end());
    sortedHandles.clear();
    indexedBytes = 0;
}

void SimpleStringDictionary::updateIndex() const
{
    auto less = [this] (uint32_t a, uint32_t b)
    {
        return std::string_view (strings.data() + a - 1) < std::string_view (strings.data() + b - 1);
    };

    while (indexedBytes < strings.size())
    {
        auto handle = static_cast<uint32_t> (indexedBytes + 1);
        auto pos = std::lower_bound (sortedHandles.begin(), sortedHandles.end(), handle, less);

        if (pos == sortedHandles.end() || less (handle, *pos))
            sortedHandles.insert (pos, handle);

        indexedBytes += std::strlen (strings.data() + indexedBytes) + 1;
    }
}

StringDictionary::Handle SimpleStringDictionary::getHandleForString (std::string_view s)
{
    s = upToNul (s);

    if (s.empty())
        return {};

    updateIndex();

    auto pos = std::lower_bound (sortedHandles.begin(), sortedHandles.end(), s,
                                 [this] (uint32_t h, std::string_view text)
                                 {
                                     return std::string_view (strings.data() + h - 1) < text;
                                 });

    if (pos != sortedHandles.end() && std::string_view (strings.data() + *pos - 1) == s)
        return { *pos };

    if (strings.size() + s.size() + 1 >= std::numeric_limits<uint32_t>::max())
        fail ("String dictionary full");

    auto handle = static_cast<uint32_t> (strings.size() + 1);
    strings.insert (strings.end(), s.begin(), s.end());
    strings.push_back (0);
    sortedHandles.insert (pos, handle);
    indexedBytes = strings.size();
    return { handle };
}

std::string_view SimpleStringDictionary::getStringForHandle (Handle h) const
{
    if (h.handle == 0)
        return {};

    size_t start = h.handle - 1;

    if (start >= strings.size())
        fail ("Unknown string");

    auto p = strings.data() + start;
    auto end = static_cast<const char*> (std::memchr (p, 0, strings.size() - start));

    if (end == nullptr)
        fail ("Unknown string");

    return { p, static_cast<size_t> (end - p) };
}

//==============================================================================
ValueView::ValueView (const Type& t, void* d, StringDictionary* dict)
    : type (t), data (static_cast<uint8_t*> (d)), dictionary (dict), writableDictionary (dict) {}

ValueView::ValueView (const Type& t, void* d, const StringDictionary* dict)
    : type (t), data (static_cast<uint8_t*> (d)), dictionary (dict) {}

ValueView::ValueView (const Type& t, void* d, std::nullptr_t)
    : type (t), data (static_cast<uint8_t*> (d)) {}

ValueView::ValueView (const Type& t, void* d)
    : type (t), data (static_cast<uint8_t*> (d)) {}

namespace
{
[[noreturn]] void wrongKind (const char* wanted)
{
    throw Error (std::string ("Value is not ") + wanted);
}
} // namespace

int32_t ValueView::getInt32() const
{
    if (! isInt32()) wrongKind ("an int32");
    return readUnaligned<int32_t> (data);
}

int64_t ValueView::getInt64() const
{
    if (! isInt64()) wrongKind ("an int64");
    return readUnaligned<int64_t> (data);
}

float ValueView::getFloat32() const
{
    if (! isFloat32()) wrongKind ("a float32");
    return readUnaligned<float> (data);
}

double ValueView::getFloat64() const
{
    if (! isFloat64()) wrongKind ("a float64");
    return readUnaligned<double> (data);
}

bool ValueView::getBool() const
{
    if (! isBool()) wrongKind ("a bool");
    return readUnaligned<uint32_t> (data) != 0;
}

StringDictionary::Handle ValueView::getStringHandle() const
{
    if (! isString()) wrongKind ("a string");
    return { readUnaligned<uint32_t> (data) };
}

std::string_view ValueView::getString() const
{
    auto handle = getStringHandle();

    if (handle.handle == 0)
        return {};

    if (dictionary == nullptr)
        fail ("No string dictionary supplied");

    return dictionary->getStringForHandle (handle);
}

double ValueView::readAsDouble() const
{
    switch (type.getMainType())
    {
        case Type::MainType::int32:    return readUnaligned<int32_t> (data);
        case Type::MainType::int64:    return static_cast<double> (readUnaligned<int64_t> (data));
        case Type::MainType::float32:  return readUnaligned<float> (data);
        case Type::MainType::float64:  return readUnaligned<double> (data);
        default:                       wrongKind ("a number");
    }
}

int64_t ValueView::readAsInt64() const
{
    switch (type.getMainType())
    {
        case Type::MainType::int32:    return readUnaligned<int32_t> (data);
        case Type::MainType::int64:    return readUnaligned<int64_t> (data);
        case Type::MainType::float32:  return detail::saturatingFromDouble<int64_t> (readUnaligned<float> (data));
        case Type::MainType::float64:  return detail::saturatingFromDouble<int64_t> (readUnaligned<double> (data));
        default:                       wrongKind ("a number");
    }
}

std::string ValueView::getWithDefault (const char* defaultValue) const
{
    if (isString())
    {
        try { return std::string (getString()); }
        catch (const Error&) {}
    }

    return defaultValue != nullptr ? std::string (defaultValue) : std::string();
}

uint32_t ValueView::size() const noexcept
{
    if (isObject())
        return type.getNumMembers();

    return type.getNumElements();
}

ValueView ValueView::withType (const Type& t, size_t offset) const
{
    ValueView v;
    v.type = t;
    v.data = data != nullptr ? data + offset : nullptr;
    v.dictionary = dictionary;
    v.writableDictionary = writableDictionary;
    return v;
}

ValueView ValueView::operator[] (uint32_t index) const
{
    if (isVector())
    {
        if (index >= type.getNumElements())
            fail ("Index out of range");

        auto elementType = type.getVectorElementMainType();
        return withType (primitiveType (elementType), index * primitiveSize (elementType));
    }

    if (isArray())
    {
        size_t offset = 0;

        for (auto& run : type.getArrayRuns())
        {
            if (index < run.count)
                return withType (run.elementType, offset + index * run.elementSize);

            index -= run.count;
            offset += run.count * run.elementSize;
        }

        fail ("Index out of range");
    }

    if (isObject())
        return getObjectMemberAt (index).value;

    fail ("Value is not an array or object");
}

ValueView ValueView::operator[] (std::string_view memberName) const
{
    auto index = type.getObjectMemberIndex (memberName);

    if (index < 0)
        return {};

    auto& m = type.getObjectMembers()[static_cast<size_t> (index)];
    return withType (m.type, m.offset);
}

bool ValueView::hasObjectMember (std::string_view memberName) const noexcept
{
    return type.getObjectMemberIndex (memberName) >= 0;
}

ValueView::MemberNameAndValue ValueView::getObjectMemberAt (uint32_t index) const
{
    if (! isObject())
        wrongKind ("an object");

    auto& members = type.getObjectMembers();

    if (index >= members.size())
        fail ("Index out of range");

    auto& m = members[index];
    return { m.name, withType (m.type, m.offset) };
}

namespace
{
template <typename Source>
void setNumber (const Type& type, uint8_t* data, Source v)
{
    switch (type.getMainType())
    {
        case Type::MainType::int32:
            if constexpr (std::is_floating_point_v<Source>) writeUnaligned (data, detail::saturatingFromDouble<int32_t> (v));
            else                                            writeUnaligned (data, detail::saturatingFromInt64<int32_t> (v));
            return;
        case Type::MainType::int64:
            if constexpr (std::is_floating_point_v<Source>) writeUnaligned (data, detail::saturatingFromDouble<int64_t> (v));
            else                                            writeUnaligned (data, static_cast<int64_t> (v));
            return;
        case Type::MainType::float32:  writeUnaligned (data, static_cast<float> (v)); return;
        case Type::MainType::float64:  writeUnaligned (data, static_cast<double> (v)); return;
        default:                       wrongKind ("a number");
    }
}
} // namespace

void ValueView::set (int32_t v)   { setNumber (type, data, static_cast<int64_t> (v)); }
void ValueView::set (int64_t v)   { setNumber (type, data, v); }
void ValueView::set (float v)     { setNumber (type, data, static_cast<double> (v)); }
void ValueView::set (double v)    { setNumber (type, data, v); }

void ValueView::set (bool v)
{
    if (! isBool()) wrongKind ("a bool");
    writeUnaligned<uint32_t> (data, v ? 1u : 0u);
}

void ValueView::set (std::string_view s)
{
    if (! isString()) wrongKind ("a string");

    if (upToNul (s).empty())
    {
        writeUnaligned<uint32_t> (data, 0);
        return;
    }

    if (writableDictionary == nullptr)
        fail ("No string dictionary supplied");

    writeUnaligned<uint32_t> (data, writableDictionary->getHandleForString (s).handle);
}

//==============================================================================
namespace
{
bool isPlainBytes (const Type& t) noexcept
{
    if (t.isVector())
        return t.getVectorElementMainType() != Type::MainType::boolean;

    return t.isInt() || t.isFloat() || t.isVoid();
}

bool stringsEqual (uint32_t ha, const StringDictionary* da, uint32_t hb, const StringDictionary* db)
{
    if (ha == hb && (ha == 0 || da == db))
        return true;

    // A string that cannot be resolved equals nothing but its own handle.
    auto lookUp = [] (uint32_t h, const StringDictionary* d, std::string_view& result)
    {
        if (h == 0)
            return true;

        if (d == nullptr)
            return false;

        try { result = d->getStringForHandle ({ h }); return true; }
        catch (const Error&) { return false; }
    };

    std::string_view sa, sb;
    return lookUp (ha, da, sa) && lookUp (hb, db, sb) && sa == sb;
}

bool dataEqual (const Type& t, const uint8_t* a, const StringDictionary* da, const uint8_t* b, const StringDictionary* db)
{
    // Nothing to compare; this also keeps huge arrays of empty elements cheap.
    if (t.getValueDataSize() == 0)
        return true;

    if (isPlainBytes (t))
    {
        auto size = t.getValueDataSize();
        return size == 0 || std::memcmp (a, b, size) == 0;
    }

    switch (t.getMainType())
    {
        case Type::MainType::boolean:
            return (readUnaligned<uint32_t> (a) != 0) == (readUnaligned<uint32_t> (b) != 0);

        case Type::MainType::string:
            return stringsEqual (readUnaligned<uint32_t> (a), da, readUnaligned<uint32_t> (b), db);

        case Type::MainType::vector:   // of bools
            for (uint32_t i = 0; i < t.getNumElements(); ++i)
                if ((readUnaligned<uint32_t> (a + 4 * i) != 0) != (readUnaligned<uint32_t> (b + 4 * i) != 0))
                    return false;
            return true;

        case Type::MainType::array:
            for (auto& run : t.getArrayRuns())
            {
                if (isPlainBytes (run.elementType))
                {
                    auto size = run.count * run.elementSize;
                    if (size != 0 && std::memcmp (a, b, size) != 0)
                        return false;
                }
                else
                {
                    for (uint32_t i = 0; i < run.count; ++i)
                        if (! dataEqual (run.elementType, a + i * run.elementSize, da, b + i * run.elementSize, db))
                            return false;
                }

                a += run.count * run.elementSize;
                b += run.count * run.elementSize;
            }
            return true;

        case Type::MainType::object:
            for (auto& m : t.getObjectMembers())
                if (! dataEqual (m.type, a + m.offset, da, b + m.offset, db))
                    return false;
            return true;

        default:
            return true;
    }
}
} // namespace

bool ValueView::operator== (const ValueView& other) const
{
    if (type != other.type)
        return false;

    if (type.getValueDataSize() != 0 && (data == nullptr || other.data == nullptr))
        return data == other.data;

    return dataEqual (type, data, dictionary, other.data, other.dictionary);
}

//==============================================================================
Value::Value (const Type& t) : type (t), data (t.getValueDataSize(), 0) {}

Value::Value (const ValueView& v) : type (v.getType())
{
    appendData (v);
}

Value::Value (Value&&) noexcept = default;
Value& Value::operator= (Value&&) noexcept = default;

ValueView Value::getView() const
{
    return ValueView (type, const_cast<uint8_t*> (data.data()), const_cast<SimpleStringDictionary*> (&dictionary));
}

void Value::importStrings (const Type& t, uint8_t* dest, const ValueView& source)
{
    auto sourceDictionary = source.getDictionary();

    detail::forEachStringSlot (t, dest, [&] (uint8_t* slot)
    {
        auto handle = readUnaligned<uint32_t> (slot);

        if (handle == 0)
            return;

        if (sourceDictionary == nullptr)
            fail ("No string dictionary supplied");

        // Copy the text first: adding to our own table may move its storage.
        std::string text (sourceDictionary->getStringForHandle ({ handle }));
        writeUnaligned<uint32_t> (slot, dictionary.getHandleForString (text).handle);
    });
}

void Value::appendData (const ValueView& v)
{
    auto size = v.getType().getValueDataSize();
    auto oldSize = data.size();
    auto src = static_cast<const uint8_t*> (v.getRawData());

    if (size == 0)
        return;

    if (src == nullptr)
    {
        data.resize (oldSize + size, 0);
        return;
    }

    // A view into this value's own data would be invalidated by growing it.
    if (src >= data.data() && src < data.data() + data.size())
    {
        std::vector<uint8_t> copy (src, src + size);
        data.insert (data.end(), copy.begin(), copy.end());
    }
    else
    {
        data.insert (data.end(), src, src + size);
    }

    if (v.getType().usesStrings() && v.getDictionary() != &dictionary)
    {
        try
        {
            importStrings (v.getType(), data.data() + oldSize, v);
        }
        catch (...)
        {
            data.resize (oldSize);
            throw;
        }
    }
}

void Value::addMember (std::string_view name, const ValueView& v)
{
    if (! isObject())
        wrongKind ("an object");

    auto memberType = v.getType();
    auto oldSize = data.size();
    appendData (v);

    try
    {
        type.addObjectMember (name, memberType);
    }
    catch (...)
    {
        data.resize (oldSize);
        throw;
    }
}

void Value::setMember (std::string_view name, const ValueView& v)
{
    if (! isObject())
        wrongKind ("an object");

    auto index = type.getObjectMemberIndex (name);

    if (index < 0)
        return addMember (name, v);

    auto& member = type.getObjectMembers()[static_cast<size_t> (index)];

    if (member.type == v.getType())
    {
        // Same shape: overwrite in place (through a copy, since v may view this value).
        Value replacement (v);
        auto offset = member.offset;
        auto size = member.type.getValueDataSize();

        if (size != 0)
            std::memcpy (data.data() + offset, replacement.data.data(), size);

        if (member.type.usesStrings())
            importStrings (member.type, data.data() + offset, replacement.getView());

        return;
    }

    auto rebuilt = kit::value::createObject (getObjectClassName());
    auto n = type.getNumMembers();

    for (uint32_t i = 0; i < n; ++i)
    {
        auto m = getObjectMemberAt (i);
        rebuilt.addMember (m.name, static_cast<int> (i) == index ? v : m.value);
    }

    *this = std::move (rebuilt);
}

void Value::addArrayElement (const ValueView& v)
{
    if (! isArray())
        wrongKind ("an array");

    auto elementType = v.getType();
    auto oldSize = data.size();
    appendData (v);

    try
    {
        type.addArrayElements (elementType, 1);
    }
    catch (...)
    {
        data.resize (oldSize);
        throw;
    }
}

//==============================================================================
Value createVoid()                      { return {}; }
Value createInt32 (int32_t v)           { Value r (Type::createInt32());   writeUnaligned (static_cast<uint8_t*> (r.getRawData()), v); return r; }
Value createInt64 (int64_t v)           { Value r (Type::createInt64());   writeUnaligned (static_cast<uint8_t*> (r.getRawData()), v); return r; }
Value createFloat32 (float v)           { Value r (Type::createFloat32()); writeUnaligned (static_cast<uint8_t*> (r.getRawData()), v); return r; }
Value createFloat64 (double v)          { Value r (Type::createFloat64()); writeUnaligned (static_cast<uint8_t*> (r.getRawData()), v); return r; }
Value createBool (bool v)               { Value r (Type::createBool());    writeUnaligned<uint32_t> (static_cast<uint8_t*> (r.getRawData()), v ? 1u : 0u); return r; }
Value createObject (std::string_view n) { return Value (Type::createObject (n)); }
Value createEmptyArray()                { return Value (Type::createEmptyArray()); }

Value createString (std::string_view s)
{
    Value r (Type::createString());
    r.getView().set (s);
    return r;
}

namespace
{
template <typename T>
Value makeList (bool asVector, const Type& elementType, const T* source, uint32_t n)
{
    Value r (asVector ? Type::createVector (elementType, n) : Type::createArray (elementType, n));
    auto dest = static_cast<uint8_t*> (r.getRawData());

    for (uint32_t i = 0; i < n; ++i)
    {
        if constexpr (std::is_same_v<T, bool>)
            writeUnaligned<uint32_t> (dest + 4 * i, source[i] ? 1u : 0u);
        else
            writeUnaligned (dest + sizeof (T) * i, source[i]);
    }

    return r;
}
} // namespace

Value createVector (const float* d, uint32_t n)    { return makeList (true, Type::createFloat32(), d, n); }
Value createVector (const double* d, uint32_t n)   { return makeList (true, Type::createFloat64(), d, n); }
Value createVector (const int32_t* d, uint32_t n)  { return makeList (true, Type::createInt32(), d, n); }
Value createVector (const int64_t* d, uint32_t n)  { return makeList (true, Type::createInt64(), d, n); }
Value createVector (const bool* d, uint32_t n)     { return makeList (true, Type::createBool(), d, n); }
Value createArray (const float* d, uint32_t n)     { return makeList (false, Type::createFloat32(), d, n); }
Value createArray (const double* d, uint32_t n)    { return makeList (false, Type::createFloat64(), d, n); }
Value createArray (const int32_t* d, uint32_t n)   { return makeList (false, Type::createInt32(), d, n); }
Value createArray (const int64_t* d, uint32_t n)   { return makeList (false, Type::createInt64(), d, n); }
Value createArray (const bool* d, uint32_t n)      { return makeList (false, Type::createBool(), d, n); }

} // namespace kit::value
