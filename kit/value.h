// Dynamic typed values: a Type plus the value's packed little-endian data, with
// strings held as 32-bit handles into a string dictionary.
//
// Packed layout (no padding, no alignment): int32 4 bytes, int64 8, float32 4,
// float64 8, bool 4 (0 or 1), string 4 (a dictionary handle, 0 = empty string),
// vector / array = the elements in order, object = the members in order, void
// = nothing. Because nothing is aligned, every access goes through memcpy.
//
// ValueView is a non-owning window (type + data pointer + dictionary); Value
// owns its data and its own string dictionary. The binary form written by
// serialise() is what hosts store in saved states, so the reader treats its
// input as untrusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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
struct OutputSink
{
    virtual void write (const void* data, size_t size) = 0;

protected:
    ~OutputSink() = default;
};

template <typename Stream>
struct StreamSink final : OutputSink
{
    explicit StreamSink (Stream& s) : stream (s) {}
    void write (const void* data, size_t size) override { stream.write (data, size); }
    Stream& stream;
};

struct VectorSink final : OutputSink
{
    explicit VectorSink (std::vector<uint8_t>& v) : out (v) {}
    void write (const void* data, size_t size) override
    {
        auto p = static_cast<const uint8_t*> (data);
        out.insert (out.end(), p, p + size);
    }
    std::vector<uint8_t>& out;
};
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

//==============================================================================
/// Maps strings to 32-bit handles and back. Handle 0 is the empty string.
class StringDictionary
{
public:
    virtual ~StringDictionary() = default;

    struct Handle
    {
        uint32_t handle = 0;
        bool operator== (const Handle&) const = default;
    };

    virtual Handle getHandleForString (std::string_view) = 0;
    virtual std::string_view getStringForHandle (Handle) const = 0;
};

/// An owning dictionary: every string added (once each), each followed by a 0
/// byte, one after the other; a handle is 1 + the string's byte offset.
class SimpleStringDictionary : public StringDictionary
{
public:
    SimpleStringDictionary() = default;
    SimpleStringDictionary (const SimpleStringDictionary&);
    SimpleStringDictionary (SimpleStringDictionary&&) noexcept;
    SimpleStringDictionary& operator= (const SimpleStringDictionary&);
    SimpleStringDictionary& operator= (SimpleStringDictionary&&) noexcept;
    ~SimpleStringDictionary() override;

    Handle getHandleForString (std::string_view) override;
    /// Throws Error ("Unknown string") for a handle beyond the table.
    std::string_view getStringForHandle (Handle) const override;

    /// The table bytes (strings each followed by a 0 byte).
    std::string_view getRawData() const noexcept   { return { strings.data(), strings.size() }; }
    /// Replaces the table; it must be empty or end with a 0 byte (throws
    /// Error "Malformed data" otherwise).
    void setRawData (std::string_view table);
    bool empty() const noexcept                    { return strings.empty(); }
    void clear() noexcept;

private:
    std::vector<char> strings;
    // Handles sorted by string content, built lazily for look-ups.
    mutable std::vector<uint32_t> sortedHandles;
    mutable size_t indexedBytes = 0;

    void updateIndex() const;
};

//==============================================================================
/// A non-owning view of typed data. The data and dictionary must outlive it.
class ValueView
{
public:
    ValueView() = default;
    ValueView (const Type&, void* data, StringDictionary* dictionary);
    ValueView (const Type&, void* data, const StringDictionary* dictionary);
    ValueView (const Type&, void* data, std::nullptr_t);
    ValueView (const Type&, void* data);
    ValueView (const ValueView&) = default;
    ValueView (ValueView&&) noexcept = default;
    ValueView& operator= (const ValueView&) = default;
    ValueView& operator= (ValueView&&) noexcept = default;

    const Type& getType() const noexcept           { return type; }

    bool isVoid() const noexcept                   { return type.isVoid(); }
    bool isInt32() const noexcept                  { return type.isInt32(); }
    bool isInt64() const noexcept                  { return type.isInt64(); }
    bool isInt() const noexcept                    { return type.isInt(); }
    bool isFloat32() const noexcept                { return type.isFloat32(); }
    bool isFloat64() const noexcept                { return type.isFloat64(); }
    bool isFloat() const noexcept                  { return type.isFloat(); }
    bool isBool() const noexcept                   { return type.isBool(); }
    bool isString() const noexcept                 { return type.isString(); }
    bool isPrimitive() const noexcept              { return type.isPrimitive(); }
    bool isVector() const noexcept                 { return type.isVector(); }
    bool isArray() const noexcept                  { return type.isArray(); }
    bool isUniformArray() const noexcept           { return type.isUniformArray(); }
    bool isObject() const noexcept                 { return type.isObject(); }
    bool isObjectWithClassName (std::string_view n) const noexcept { return type.isObjectWithClassName (n); }
    std::string_view getObjectClassName() const noexcept          { return type.getObjectClassName(); }

    // Exact-kind getters: throw Error when the view is of another kind.
    int32_t getInt32() const;
    int64_t getInt64() const;
    float getFloat32() const;
    double getFloat64() const;
    bool getBool() const;
    /// Throws Error "No string dictionary supplied" for a non-empty string
    /// without a dictionary, "Unknown string" for a handle the dictionary lacks.
    std::string_view getString() const;
    StringDictionary::Handle getStringHandle() const;

    /// Numeric kinds convert between each other (floats to integers truncate
    /// and saturate, NaN gives 0); bool and strings only read as themselves.
    /// Throws Error when the kind does not convert.
    template <typename T> T get() const;
    /// As get(), but returns `defaultValue` instead of throwing.
    template <typename T> T getWithDefault (T defaultValue) const noexcept;
    std::string getWithDefault (const char* defaultValue) const;

    /// Elements of a vector or array, members of an object, else 0.
    uint32_t size() const noexcept;
    /// Element of a vector or array, or member value of an object (throws
    /// Error when out of range or when the view holds none of these).
    ValueView operator[] (uint32_t index) const;
    /// The member of that name; a void view when absent or not an object.
    ValueView operator[] (std::string_view memberName) const;
    bool hasObjectMember (std::string_view memberName) const noexcept;

    struct MemberNameAndValue;
    MemberNameAndValue getObjectMemberAt (uint32_t index) const;

    template <typename Visitor>
    void visitObjectMembers (Visitor&& visit) const;

    void* getRawData() noexcept                    { return data; }
    const void* getRawData() const noexcept        { return data; }
    size_t getRawDataSize() const noexcept         { return type.getValueDataSize(); }
    void setRawData (void* newData) noexcept       { data = static_cast<uint8_t*> (newData); }

    const StringDictionary* getDictionary() const noexcept  { return dictionary; }
    void setDictionary (StringDictionary* d) noexcept        { dictionary = d; writableDictionary = d; }
    void setDictionary (const StringDictionary* d) noexcept  { dictionary = d; writableDictionary = nullptr; }

    // In-place setters for primitive views. Numbers convert to the view's
    // numeric kind; bool and strings only set views of their own kind.
    // Setting a string needs a writable dictionary.
    void set (int32_t);
    void set (int64_t);
    void set (float);
    void set (double);
    void set (bool);
    void set (std::string_view);
    void set (const char* s)                       { set (std::string_view (s)); }
    void set (const std::string& s)                { set (std::string_view (s)); }
    /// Other arithmetic types (unsigned, short, long double...).
    template <typename T> requires std::is_arithmetic_v<T>
    void set (T v)
    {
        if constexpr (std::is_same_v<T, bool>)            set (static_cast<bool> (v));
        else if constexpr (std::is_floating_point_v<T>)   set (static_cast<double> (v));
        else if constexpr (std::is_unsigned_v<T> && sizeof (T) >= sizeof (int64_t))
            set (v > static_cast<T> (std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : static_cast<int64_t> (v));
        else                                              set (static_cast<int64_t> (v));
    }

    /// Writes the view's binary form: type, data, and, when the type holds
    /// strings and there is a dictionary, a new table of exactly the strings
    /// the data refers to. Stream needs write (const void*, size_t).
    template <typename Stream>
    void serialise (Stream& stream) const
    {
        detail::StreamSink<Stream> sink (stream);
        serialiseTo (sink);
    }
    std::vector<uint8_t> serialise() const;
    void serialiseTo (detail::OutputSink&) const;

    /// Deep equality: kinds, class names, member names, values and string
    /// contents (not handles).
    bool operator== (const ValueView&) const;
    bool operator!= (const ValueView& other) const  { return ! operator== (other); }

    // Iteration over the elements of a vector or array (member values for an object).
    struct Iterator;
    Iterator begin() const;
    Iterator end() const;

private:
    Type type;
    uint8_t* data = nullptr;
    const StringDictionary* dictionary = nullptr;
    StringDictionary* writableDictionary = nullptr;

    friend class Value;
    double readAsDouble() const;     // numeric kinds only
    int64_t readAsInt64() const;     // numeric kinds only, saturating
    ValueView withType (const Type&, size_t offset) const;
};

struct ValueView::MemberNameAndValue
{
    std::string_view name;
    ValueView value;
};

struct ValueView::Iterator
{
    ValueView view;
    uint32_t index;
    ValueView operator*() const            { return view[index]; }
    Iterator& operator++() noexcept        { ++index; return *this; }
    bool operator== (const Iterator& o) const noexcept { return index == o.index; }
    bool operator!= (const Iterator& o) const noexcept { return index != o.index; }
};

inline ValueView::Iterator ValueView::begin() const   { return { *this, 0 }; }
inline ValueView::Iterator ValueView::end() const     { return { *this, size() }; }

template <typename Visitor>
void ValueView::visitObjectMembers (Visitor&& visit) const
{
    auto n = type.getNumMembers();
    for (uint32_t i = 0; i < n; ++i)
    {
        auto m = getObjectMemberAt (i);
        visit (m.name, static_cast<const ValueView&> (m.value));
    }
}

//==============================================================================
/// An owning value: a type, its packed data and its own string dictionary.
class Value
{
public:
    Value() = default;
    /// A value of this type with all data zero (numbers 0, bools false, strings empty).
    explicit Value (const Type&);
    /// A deep copy of a view; its strings go into this value's own dictionary.
    explicit Value (const ValueView&);
    Value (const Value&) = default;
    Value (Value&&) noexcept;
    Value& operator= (const Value&) = default;
    Value& operator= (Value&&) noexcept;

    const Type& getType() const noexcept            { return type; }
    ValueView getView() const;
    operator ValueView() const                      { return getView(); }

    bool isVoid() const noexcept                    { return type.isVoid(); }
    bool isInt32() const noexcept                   { return type.isInt32(); }
    bool isInt64() const noexcept                   { return type.isInt64(); }
    bool isInt() const noexcept                     { return type.isInt(); }
    bool isFloat32() const noexcept                 { return type.isFloat32(); }
    bool isFloat64() const noexcept                 { return type.isFloat64(); }
    bool isFloat() const noexcept                   { return type.isFloat(); }
    bool isBool() const noexcept                    { return type.isBool(); }
    bool isString() const noexcept                  { return type.isString(); }
    bool isPrimitive() const noexcept               { return type.isPrimitive(); }
    bool isVector() const noexcept                  { return type.isVector(); }
    bool isArray() const noexcept                   { return type.isArray(); }
    bool isUniformArray() const noexcept            { return type.isUniformArray(); }
    bool isObject() const noexcept                  { return type.isObject(); }
    bool isObjectWithClassName (std::string_view n) const noexcept { return type.isObjectWithClassName (n); }
    std::string_view getObjectClassName() const noexcept          { return type.getObjectClassName(); }

    int32_t getInt32() const                        { return getView().getInt32(); }
    int64_t getInt64() const                        { return getView().getInt64(); }
    float getFloat32() const                        { return getView().getFloat32(); }
    double getFloat64() const                       { return getView().getFloat64(); }
    bool getBool() const                            { return getView().getBool(); }
    std::string_view getString() const              { return getView().getString(); }
    template <typename T> T get() const             { return getView().template get<T>(); }
    template <typename T> T getWithDefault (T d) const noexcept { return getView().template getWithDefault<T> (std::move (d)); }
    std::string getWithDefault (const char* d) const { return getView().getWithDefault (d); }

    uint32_t size() const noexcept                  { return getView().size(); }
    ValueView operator[] (uint32_t index) const     { return getView()[index]; }
    ValueView operator[] (std::string_view name) const { return getView()[name]; }
    bool hasObjectMember (std::string_view n) const noexcept { return getView().hasObjectMember (n); }
    ValueView::MemberNameAndValue getObjectMemberAt (uint32_t i) const { return getView().getObjectMemberAt (i); }
    template <typename Visitor>
    void visitObjectMembers (Visitor&& v) const     { getView().visitObjectMembers (std::forward<Visitor> (v)); }
    ValueView::Iterator begin() const               { return getView().begin(); }
    ValueView::Iterator end() const                 { return getView().end(); }

    void* getRawData() noexcept                     { return data.data(); }
    const void* getRawData() const noexcept         { return data.data(); }
    size_t getRawDataSize() const noexcept          { return data.size(); }
    const SimpleStringDictionary& getDictionary() const noexcept { return dictionary; }

    template <typename T> void set (T&& v)          { getView().set (std::forward<T> (v)); }

    /// Appends a member to an object value (throws Error for other kinds).
    void addMember (std::string_view name, const ValueView&);
    /// Replaces the first member of that name, or appends it when absent.
    void setMember (std::string_view name, const ValueView&);
    /// Appends an element to an array value (throws Error for other kinds).
    void addArrayElement (const ValueView&);

    template <typename T> requires (! std::is_convertible_v<const T&, ValueView>)
    void addMember (std::string_view name, const T& v);
    template <typename T> requires (! std::is_convertible_v<const T&, ValueView>)
    void setMember (std::string_view name, const T& v);
    template <typename T> requires (! std::is_convertible_v<const T&, ValueView>)
    void addArrayElement (const T& v);

    /// The whole-value binary form: type, data and, when not empty, this
    /// value's own string table. A void value is the single byte 0.
    std::vector<uint8_t> serialise() const;
    template <typename Stream>
    void serialise (Stream& stream) const
    {
        detail::StreamSink<Stream> sink (stream);
        serialiseTo (sink);
    }
    void serialiseTo (detail::OutputSink&) const;

    /// Reads the binary form. Throws Error "Malformed data" for any input
    /// that is not a well-formed value, "Unknown string" when a string
    /// handle lies beyond the string table.
    static Value deserialise (const void* data, size_t size);

    bool operator== (const Value& other) const      { return getView() == other.getView(); }
    bool operator!= (const Value& other) const      { return ! operator== (other); }
    bool operator== (const ValueView& other) const  { return getView() == other; }

private:
    Type type;
    std::vector<uint8_t> data;
    SimpleStringDictionary dictionary;

    void appendData (const ValueView&);
    void importStrings (const Type&, uint8_t* dest, const ValueView& source);
};

//==============================================================================
Value createVoid();
Value createInt32 (int32_t);
Value createInt64 (int64_t);
Value createFloat32 (float);
Value createFloat64 (double);
Value createBool (bool);
Value createString (std::string_view);
Value createObject (std::string_view className);
Value createEmptyArray();

Value createVector (const float*, uint32_t numElements);
Value createVector (const double*, uint32_t numElements);
Value createVector (const int32_t*, uint32_t numElements);
Value createVector (const int64_t*, uint32_t numElements);
Value createVector (const bool*, uint32_t numElements);

/// A uniform array of numbers or bools.
Value createArray (const float*, uint32_t numElements);
Value createArray (const double*, uint32_t numElements);
Value createArray (const int32_t*, uint32_t numElements);
Value createArray (const int64_t*, uint32_t numElements);
Value createArray (const bool*, uint32_t numElements);
/// An array of `numElements` values made by generator(index) (anything
/// addArrayElement accepts).
template <typename Generator>
Value createArray (uint32_t numElements, Generator&& generator)
{
    auto v = createEmptyArray();
    for (uint32_t i = 0; i < numElements; ++i)
        v.addArrayElement (generator (i));
    return v;
}

/// A value from a C++ primitive: bool -> bool, integers up to 32 bits ->
/// int32, wider integers -> int64, float -> float32, double -> float64,
/// anything convertible to std::string_view -> string.
template <typename T>
Value createPrimitive (const T& v)
{
    if constexpr (std::is_same_v<T, bool>)
        return createBool (v);
    else if constexpr (std::is_integral_v<T>)
    {
        if constexpr (sizeof (T) < 4 || (sizeof (T) == 4 && std::is_signed_v<T>))
            return createInt32 (static_cast<int32_t> (v));
        else
            return createInt64 (static_cast<int64_t> (v));
    }
    else if constexpr (std::is_same_v<T, float>)
        return createFloat32 (v);
    else if constexpr (std::is_floating_point_v<T>)
        return createFloat64 (static_cast<double> (v));
    else if constexpr (std::is_convertible_v<const T&, std::string_view>)
        return createString (std::string_view (v));
    else
        static_assert (std::is_same_v<T, void>, "No value kind for this C++ type");
}

//==============================================================================
// Template implementations

namespace detail
{
template <typename Int>
Int saturatingFromDouble (double d) noexcept
{
    if (d != d)
        return 0;
    constexpr auto lo = static_cast<double> (std::numeric_limits<Int>::min());
    constexpr auto hi = static_cast<double> (std::numeric_limits<Int>::max());
    if (d <= lo) return std::numeric_limits<Int>::min();
    if (d >= hi) return std::numeric_limits<Int>::max();
    return static_cast<Int> (d);
}

template <typename Int>
Int saturatingFromInt64 (int64_t v) noexcept
{
    if constexpr (std::is_signed_v<Int>)
    {
        if constexpr (sizeof (Int) < sizeof (int64_t))
        {
            if (v < static_cast<int64_t> (std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
            if (v > static_cast<int64_t> (std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
        }
        return static_cast<Int> (v);
    }
    else
    {
        if (v < 0) return 0;
        if constexpr (sizeof (Int) < sizeof (int64_t))
            if (static_cast<uint64_t> (v) > static_cast<uint64_t> (std::numeric_limits<Int>::max()))
                return std::numeric_limits<Int>::max();
        return static_cast<Int> (v);
    }
}

template <typename T> inline constexpr bool isStringResult = std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>;
} // namespace detail

template <typename T>
T ValueView::get() const
{
    if constexpr (std::is_same_v<T, bool>)
        return getBool();
    else if constexpr (detail::isStringResult<T>)
        return T (getString());
    else if constexpr (std::is_integral_v<T>)
    {
        if (type.isFloat())
            return detail::saturatingFromDouble<T> (readAsDouble());
        return detail::saturatingFromInt64<T> (readAsInt64());
    }
    else if constexpr (std::is_floating_point_v<T>)
        return static_cast<T> (readAsDouble());
    else
        static_assert (std::is_same_v<T, void>, "ValueView::get: unsupported result type");
}

template <typename T>
T ValueView::getWithDefault (T defaultValue) const noexcept
{
    if constexpr (std::is_same_v<T, bool>)
        return type.isBool() ? getBool() : defaultValue;
    else if constexpr (detail::isStringResult<T>)
    {
        if (! type.isString())
            return defaultValue;
        try { return T (getString()); }
        catch (...) { return defaultValue; }
    }
    else
    {
        if (! (type.isInt() || type.isFloat()))
            return defaultValue;
        return get<T>();
    }
}

template <typename T> requires (! std::is_convertible_v<const T&, ValueView>)
void Value::addMember (std::string_view name, const T& v)       { addMember (name, createPrimitive (v).getView()); }

template <typename T> requires (! std::is_convertible_v<const T&, ValueView>)
void Value::setMember (std::string_view name, const T& v)       { setMember (name, createPrimitive (v).getView()); }

template <typename T> requires (! std::is_convertible_v<const T&, ValueView>)
void Value::addArrayElement (const T& v)                        { addArrayElement (createPrimitive (v).getView()); }

} // namespace kit::value
