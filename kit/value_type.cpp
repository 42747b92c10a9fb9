/*
 * Builds and inspects value types. Primitives and vectors are held directly in the Type. Arrays
 * and objects keep their runs or members, element count, packed data size and a uses-strings flag
 * in a ComplexType shared between copies. Every mutator goes through getMutableComplex, which
 * clones that ComplexType when it is shared, so changing one copy leaves the others as they were.
 * toValue and fromValue turn a type into a description value and back, and getDescription gives a
 * readable text form.
 */
#include "kit/value.h"
#include "kit/value_internal.h"

#include <limits>

namespace kit::value
{

using detail::ComplexType;
using detail::fail;
using detail::primitiveSize;
using detail::primitiveType;

namespace
{
// Data sizes are summed and multiplied through these two helpers, so a size that would wrap fails
// with "Value too large" instead of becoming small.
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

// Only these five kinds can be vector elements; getValueDataSize multiplies the vector size by the
// element kind's primitive size.
bool isVectorElementKind (Type::MainType t) noexcept
{
    return t == Type::MainType::int32 || t == Type::MainType::int64 || t == Type::MainType::float32
        || t == Type::MainType::float64 || t == Type::MainType::boolean;
}

// toValue and getDescription use these names, and typeFromDescription matches the same strings, so
// a description reads back as the kind it was written from. The final "" is reached only for a
// value outside the enumerators.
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

// Returned by reference for types of the wrong kind, so callers can loop over runs or members
// without checking the kind first.
const std::vector<Type::ArrayRun> noRuns;
const std::vector<Type::ObjectMember> noMembers;

// Bounds the recursion of typeFromDescription on nested descriptions.
constexpr int maxDescriptionDepth = 64;
} // namespace

//==============================================================================
Type::Type (Type&& other) noexcept
    : mainType (other.mainType), vectorElementType (other.vectorElementType),
      vectorSize (other.vectorSize), complex (std::move (other.complex))
{
    // Resetting the source to void leaves it a valid type whose getters never touch the moved-out
    // complex pointer.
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

    // Only the kind of elementType is kept, as a MainType, not a copy of the Type.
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
    // Copy-on-write: while other Types share this ComplexType, it is cloned first so the mutation
    // stays private. This requires complex to be non-null, which holds for arrays and objects.
    if (complex.use_count() != 1)
        complex = std::make_shared<ComplexType> (*complex);

    return *complex;
}

bool Type::isUniformArray() const noexcept
{
    // True only for exactly one run. An empty array has no runs, and runs of different types give
    // more than one.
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

// Vectors rebuild the element Type from the stored kind. Mixed or empty arrays have no single
// element type and fail.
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
        // Subtracts each run's count until the index falls inside a run. For runs of 3 int32 and 2
        // string, index 4 skips the first run, becomes 1, and returns string.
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
        // Linear search that returns the first match, since addObjectMember does not reject
        // duplicate names.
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
        // Arrays and objects return the size cached by the add methods, not a sum recomputed on
        // each call.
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

    // The cached flag is set when any element or member uses strings at any depth, because each
    // add method ORs in the added type's own flag.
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

    // Sizes and counts are all checked before getMutableComplex, so a failure leaves the type and
    // any shared copies unchanged.
    auto elementSize = elementType.getValueDataSize();
    auto newDataSize = checkedAdd (complex->dataSize, checkedMul (elementSize, count));
    uint32_t newCount;

    if (__builtin_add_overflow (complex->numElements, count, &newCount))
        fail ("Too many array elements");

    auto usesStringsNow = elementType.usesStrings();
    auto& c = getMutableComplex();

    // Adjacent elements of equal type merge into one run. Adding 2 int32 and then 3 int32 gives
    // one run of 5, and a following float32 then opens a second run.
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

    // Members are packed back to back with no padding. Each member's offset is the data size of
    // the members before it, so a member after a single int32 starts at that int32's size.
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
        // Types that share one ComplexType are equal without looking inside it.
        if (complex == other.complex)
            return true;

        auto& a = *complex;
        auto& b = *other.complex;

        // Offsets and element sizes are not compared, because they follow from the member and run
        // types already being compared.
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
    // Every description carries "type" with the kind's name. Compound kinds then add "element",
    // "size", "types", "class" or "members".
    auto v = kit::value::createObject ({});
    v.addMember ("type", primitiveName (mainType));

    auto addSize = [&v] (uint32_t n)
    {
        // Counts above the int32 maximum are stored as int64 so they keep their value;
        // readDescriptionCount accepts both forms.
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
        // Non-uniform arrays list one description per element, so a run of n becomes n entries.
        // fromValue adds them back one at a time, and run merging restores the runs.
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
        // The class is written only when non-empty, and typeFromDescription defaults to an empty
        // class name when it is absent.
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

// Accepts an integer or a whole float between 0 and the uint32 maximum. For example 3 or 3.0 give
// 3, while -1 or 3.5 fail.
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
        // When "types" is present it takes precedence, and any "element" or "size" members are not
        // read.
        if (v.hasObjectMember ("types"))
        {
            auto types = v["types"];

            if (! (types.isArray() || types.isVector()))
                badDescription();

            auto t = Type::createEmptyArray();

            // Each element is added singly with count 1, and addArrayElements merges adjacent
            // equal types back into runs.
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

            // Members are added in the order visitObjectMembers visits them, which fixes their
            // offsets.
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
    // Results look like "vector<float32, 3>", "array<int32, 4>", "array (int32 x3, string)",
    // "object P { x: int32 }", and "object {}" for an object with no members.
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

} // namespace kit::value
