// The shape of a value (Type), the errors of the value module and the limits
// of its binary form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kit::value
{

class Type;
class ValueView;
class Value;

/// Every error raised by this module: "Malformed data", "Unknown string",
/// "Too many vector elements", "Too many array elements", "Too deeply nested",
/// "Names cannot hold a zero byte", "Invalid type", "Out of local scratch
/// space", "Invalid data size", and the access errors of the getters.
struct Error : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

/// Limits of the binary form. The reader refuses input beyond them, and the
/// writer refuses to write a value beyond them, so whatever is written reads
/// back. Nesting counts the arrays and objects around a part of a type: the
/// outermost type is at depth 0, its elements and members at depth 1, and so on.
constexpr int maxSerialisedNestingDepth = 64;
constexpr uint32_t maxSerialisedVectorElements = 256;
constexpr uint32_t maxSerialisedArrayElements = 1048576;

namespace detail
{
struct ComplexType;
} // namespace detail

//==============================================================================
/// The shape of a value. Copying a Type is cheap: primitive and vector types
/// are held inline, array and object descriptions are shared and copied only
/// when one of the sharers is modified.
class Type
{
public:
    /// The main kinds; the numbers are the tags of the binary form.
    enum class MainType : uint8_t
    {
        void_ = 0, int32 = 1, int64 = 2, float32 = 3, float64 = 4, boolean = 5,
        vector = 6, array = 7, object = 8, string = 9
    };

    Type() = default;
    Type (const Type&) = default;
    Type (Type&&) noexcept;
    Type& operator= (const Type&) = default;
    Type& operator= (Type&&) noexcept;
    ~Type() = default;

    static Type createVoid()    { return Type (MainType::void_); }
    static Type createInt32()   { return Type (MainType::int32); }
    static Type createInt64()   { return Type (MainType::int64); }
    static Type createFloat32() { return Type (MainType::float32); }
    static Type createFloat64() { return Type (MainType::float64); }
    static Type createBool()    { return Type (MainType::boolean); }
    static Type createString()  { return Type (MainType::string); }

    /// A fixed-size vector of int32, int64, float32, float64 or bool elements
    /// (any other element type throws Error).
    static Type createVector (const Type& elementType, uint32_t numElements);
    static Type createEmptyArray();
    /// An array of `count` elements of one type (count 0 gives an empty array).
    static Type createArray (const Type& elementType, uint32_t count);
    static Type createObject (std::string_view className);

    MainType getMainType() const noexcept       { return mainType; }

    bool isVoid() const noexcept                { return mainType == MainType::void_; }
    bool isInt32() const noexcept               { return mainType == MainType::int32; }
    bool isInt64() const noexcept               { return mainType == MainType::int64; }
    bool isInt() const noexcept                 { return isInt32() || isInt64(); }
    bool isFloat32() const noexcept             { return mainType == MainType::float32; }
    bool isFloat64() const noexcept             { return mainType == MainType::float64; }
    bool isFloat() const noexcept               { return isFloat32() || isFloat64(); }
    bool isBool() const noexcept                { return mainType == MainType::boolean; }
    bool isString() const noexcept              { return mainType == MainType::string; }
    /// A number, bool or string.
    bool isPrimitive() const noexcept           { return isInt() || isFloat() || isBool() || isString(); }
    bool isVector() const noexcept              { return mainType == MainType::vector; }
    bool isArray() const noexcept               { return mainType == MainType::array; }
    /// An array holding at least one element, all of one type.
    bool isUniformArray() const noexcept;
    bool isObject() const noexcept              { return mainType == MainType::object; }
    bool isObjectWithClassName (std::string_view name) const noexcept;

    /// The class name of an object type; empty for any other type.
    std::string_view getObjectClassName() const noexcept;

    /// Element count of a vector or array; 0 for any other type.
    uint32_t getNumElements() const noexcept;
    /// Element type of a vector or of a uniform array (throws Error otherwise).
    Type getElementType() const;
    /// Type of one element of a vector or array (throws Error when out of range).
    Type getArrayElementType (uint32_t index) const;

    struct MemberNameAndType;

    /// Member count of an object type; 0 for any other type.
    uint32_t getNumMembers() const noexcept;
    /// One member of an object type (throws Error when out of range). The
    /// name stays valid while this Type (or a copy of it) is unchanged.
    MemberNameAndType getObjectMember (uint32_t index) const;
    /// Index of the first member with this name, or -1.
    int getObjectMemberIndex (std::string_view name) const noexcept;

    /// Size of the packed data of a value of this type, in bytes.
    size_t getValueDataSize() const noexcept;

    /// True when a string appears anywhere inside the type.
    bool usesStrings() const noexcept;

    /// Throws Error when the binary form cannot hold this type: "Too deeply
    /// nested", "Too many array elements", "Too many vector elements" or
    /// "Names cannot hold a zero byte" (class and member names end at a zero
    /// byte there). serialise() makes this check before writing anything.
    void checkSerialisable() const;

    /// Appends `count` elements of a type to an array type (adjacent elements
    /// of equal type share one run). Throws Error for non-array types.
    void addArrayElements (const Type& elementType, uint32_t count);
    /// Appends a member to an object type. Throws Error for non-object types.
    void addObjectMember (std::string_view name, const Type& memberType);

    bool operator== (const Type&) const noexcept;
    bool operator!= (const Type& other) const noexcept { return ! operator== (other); }

    /// The type description as a value, e.g. {"type": "float32"} or
    /// {"type": "vector", "element": {"type": "float32"}, "size": 2}.
    /// Arrays: {"type": "array", "element": ..., "size": n} when uniform,
    /// otherwise {"type": "array", "types": [one description per element]}.
    /// Objects: {"type": "object", "class": name, "members": {name: description, ...}}
    /// ("class" left out when empty).
    Value toValue() const;
    /// Reads a description made by toValue (throws Error on anything else).
    static Type fromValue (const ValueView&);

    /// A short human-readable text, e.g. "vector<float32, 2>".
    std::string getDescription() const;

    // Internal: vector element kind, run list of arrays, members of objects.
    struct ArrayRun;
    struct ObjectMember;
    const std::vector<ArrayRun>& getArrayRuns() const noexcept;         // empty unless an array
    const std::vector<ObjectMember>& getObjectMembers() const noexcept; // empty unless an object
    MainType getVectorElementMainType() const noexcept   { return vectorElementType; }

private:
    explicit Type (MainType t) noexcept : mainType (t) {}

    MainType mainType = MainType::void_;
    MainType vectorElementType = MainType::void_;
    uint32_t vectorSize = 0;
    std::shared_ptr<detail::ComplexType> complex;

    detail::ComplexType& getMutableComplex();
    friend struct detail::ComplexType;
};

struct Type::MemberNameAndType
{
    std::string_view name;
    Type type;
};

struct Type::ArrayRun
{
    uint32_t count = 0;
    Type elementType;
    size_t elementSize = 0;
};

struct Type::ObjectMember
{
    std::string name;
    Type type;
    size_t offset = 0;
};

} // namespace kit::value
