#pragma once

// Counted objects shared across the engine boundary.
//
// An object is created with a reference count of 1, owned by whoever received the raw
// pointer. Interfaces derive from kit::com::Object, whose first three virtual slots are the
// counting operations; implementations derive from ObjectWithAtomicRefCount, which fills
// them in with an atomic count and deletes the object when the count drops to zero.
// kit::com::Ptr holds one reference and releases it when cleared or destroyed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kit::com
{

//==============================================================================
/// The base of every counted interface: the three counting operations, in this slot order.
class Object
{
public:
    /// Adds one reference atomically; returns the new count.
    virtual int32_t addRef() noexcept = 0;
    /// Drops one reference atomically; destroys the object and returns 0 when the count reaches
    /// zero (or less), otherwise returns the new count.
    virtual int32_t release() noexcept = 0;
    /// The current count.
    virtual int32_t getReferenceCount() const noexcept = 0;

protected:
    Object() = default;
    ~Object() = default;
};

//==============================================================================
/// Implements the counting operations of `Interface` for the concrete class `Derived`.
/// The count starts at 1.
template <typename Interface, typename Derived>
class ObjectWithAtomicRefCount : public Interface
{
public:
    ObjectWithAtomicRefCount() = default;
    ObjectWithAtomicRefCount (const ObjectWithAtomicRefCount&) = delete;
    ObjectWithAtomicRefCount& operator= (const ObjectWithAtomicRefCount&) = delete;

    int32_t addRef() noexcept override
    {
        return refCount.fetch_add (1, std::memory_order_relaxed) + 1;
    }

    int32_t release() noexcept override
    {
        auto newCount = refCount.fetch_sub (1, std::memory_order_acq_rel) - 1;

        if (newCount <= 0)
        {
            delete static_cast<Derived*> (this);
            return 0;
        }

        return newCount;
    }

    int32_t getReferenceCount() const noexcept override
    {
        return refCount.load (std::memory_order_acquire);
    }

private:
    std::atomic<int32_t> refCount { 1 };
};

//==============================================================================
/// Holds one reference to a counted object. Taking a raw pointer adds a reference; use
/// adopt() (or create()) for a pointer whose initial reference should pass to the Ptr.
template <typename Type>
class Ptr
{
public:
    Ptr() noexcept = default;
    Ptr (std::nullptr_t) noexcept {}

    /// Adds a reference to the object (when not null).
    explicit Ptr (Type* p) noexcept : object (p)
    {
        if (object != nullptr)
            object->addRef();
    }

    Ptr (const Ptr& other) noexcept : Ptr (other.object) {}
    Ptr (Ptr&& other) noexcept : object (other.object) { other.object = nullptr; }

    template <typename Other, typename = std::enable_if_t<std::is_convertible_v<Other*, Type*>>>
    Ptr (const Ptr<Other>& other) noexcept : Ptr (static_cast<Type*> (other.get())) {}

    template <typename Other, typename = std::enable_if_t<std::is_convertible_v<Other*, Type*>>>
    Ptr (Ptr<Other>&& other) noexcept : object (static_cast<Type*> (other.detach())) {}

    ~Ptr() { reset(); }

    Ptr& operator= (const Ptr& other) noexcept
    {
        Ptr copy (other);
        swap (copy);
        return *this;
    }

    Ptr& operator= (Ptr&& other) noexcept
    {
        Ptr moved (std::move (other));
        swap (moved);
        return *this;
    }

    Ptr& operator= (std::nullptr_t) noexcept
    {
        reset();
        return *this;
    }

    /// Takes over the reference the caller holds on `p` (does not add one).
    static Ptr adopt (Type* p) noexcept
    {
        Ptr result;
        result.object = p;
        return result;
    }

    /// Releases the held reference (if any) and becomes null.
    void reset() noexcept
    {
        if (auto* old = std::exchange (object, nullptr))
            old->release();
    }

    /// Gives up the held reference to the caller without releasing it.
    [[nodiscard]] Type* detach() noexcept { return std::exchange (object, nullptr); }

    /// The pointer with one more reference, owned by the caller.
    [[nodiscard]] Type* getWithIncrementedRefCount() const noexcept
    {
        if (object != nullptr)
            object->addRef();

        return object;
    }

    Type* get() const noexcept { return object; }
    Type* operator->() const noexcept { return object; }
    Type& operator*() const noexcept { return *object; }
    explicit operator bool() const noexcept { return object != nullptr; }

    void swap (Ptr& other) noexcept { std::swap (object, other.object); }

    friend bool operator== (const Ptr& a, const Ptr& b) noexcept { return a.object == b.object; }
    friend bool operator== (const Ptr& a, std::nullptr_t) noexcept { return a.object == nullptr; }
    friend bool operator== (const Ptr& a, const Type* b) noexcept { return a.object == b; }

private:
    Type* object = nullptr;
};

/// Makes a new counted object and hands its initial reference to the returned Ptr.
template <typename Type, typename... Args>
Ptr<Type> create (Args&&... args)
{
    return Ptr<Type>::adopt (new Type (std::forward<Args> (args)...));
}

//==============================================================================
/// A counted, immutable text. begin() to end() are the characters (UTF-8, not including
/// any terminator).
class String : public Object
{
public:
    virtual const char* begin() const noexcept = 0;
    virtual const char* end() const noexcept = 0;
    virtual ~String() = default;

    size_t size() const noexcept { return static_cast<size_t> (end() - begin()); }
    std::string_view view() const noexcept { return { begin(), size() }; }

    /// The characters as a C string. Every string in this program is made by createRawString(),
    /// which keeps a terminator after end().
    const char* c_str() const noexcept { return begin(); }
};

namespace detail
{
    // Keeps its characters zero-terminated, so c_str() of the helpers below is always valid.
    class StringHolder final : public ObjectWithAtomicRefCount<String, StringHolder>
    {
    public:
        explicit StringHolder (std::string s) : text (std::move (s)) {}

        const char* begin() const noexcept override { return text.c_str(); }
        const char* end() const noexcept override { return text.c_str() + text.size(); }

    private:
        std::string text;
    };
}

/// A new counted string with a reference count of 1, owned by the caller.
inline String* createRawString (std::string text)
{
    return new detail::StringHolder (std::move (text));
}

/// A new counted string held by a Ptr.
inline Ptr<String> createString (std::string text)
{
    return Ptr<String>::adopt (createRawString (std::move (text)));
}

/// The characters of a counted string as a std::string (empty for null).
inline std::string toString (const String* s)
{
    if (s == nullptr)
        return {};

    return std::string (s->view());
}

/// Reads a raw string returned with one reference, then releases that reference
/// (null gives an empty text).
inline std::string toStringAndRelease (String* s)
{
    auto holder = Ptr<String>::adopt (s);
    return toString (holder.get());
}

} // namespace kit::com
