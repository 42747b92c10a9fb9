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
//
// This header brings in the whole module: types (value_type.h), string
// dictionaries (value_strings.h), views (value_view.h) and owning values.
#pragma once

#include "kit/value_strings.h"
#include "kit/value_type.h"
#include "kit/value_view.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kit::value
{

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

template <typename T> requires (! std::is_convertible_v<const T&, ValueView>)
void Value::addMember (std::string_view name, const T& v)       { addMember (name, createPrimitive (v).getView()); }

template <typename T> requires (! std::is_convertible_v<const T&, ValueView>)
void Value::setMember (std::string_view name, const T& v)       { setMember (name, createPrimitive (v).getView()); }

template <typename T> requires (! std::is_convertible_v<const T&, ValueView>)
void Value::addArrayElement (const T& v)                        { addArrayElement (createPrimitive (v).getView()); }

} // namespace kit::value
