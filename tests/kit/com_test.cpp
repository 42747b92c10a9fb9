/*
 * Exercises kit::com reference counting through a test object that counts its destructions in a
 * caller-owned int. The tests trace reference counts across raw creation, Ptr construction, copy,
 * move, adopt, detach, reset and assignment, then across concurrent copies from several threads,
 * and finally check the string helpers for size, embedded zero bytes, a trailing terminator and
 * null input.
 */
#include "kit/com.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace
{
struct CountedThing : kit::com::Object
{
    // Pure virtual, so calls through Ptr<CountedThing> go through the base interface.
    virtual int value() const = 0;
    virtual ~CountedThing() = default;
};

struct Thing final : kit::com::ObjectWithAtomicRefCount<CountedThing, Thing>
{
    explicit Thing (int& destroyedCounter) : destroyed (destroyedCounter) {}
    ~Thing() override { ++destroyed; }
    int value() const override { return 42; }
    // Bumped by the destructor; the int must outlive the object.
    int& destroyed;
};
} // namespace

TEST (ComObject, CountsStartAtOneAndReleaseDestroysAtZero)
{
    int destroyed = 0;
    auto* t = new Thing (destroyed);
    EXPECT_EQ (t->getReferenceCount(), 1);
    EXPECT_EQ (t->addRef(), 2);
    EXPECT_EQ (t->release(), 1);
    EXPECT_EQ (destroyed, 0);
    // The release that reaches 0 destroys the object, so destroyed becomes 1.
    EXPECT_EQ (t->release(), 0);
    EXPECT_EQ (destroyed, 1);
}

TEST (ComPtr, TakingARawPointerAddsAReferenceAndAdoptDoesNot)
{
    int destroyed = 0;
    auto* t = new Thing (destroyed);

    {
        kit::com::Ptr<CountedThing> p (t);
        EXPECT_EQ (t->getReferenceCount(), 2);
        auto copy = p;
        EXPECT_EQ (t->getReferenceCount(), 3);
        // Moving transfers the reference without changing the count and leaves the source empty.
        auto moved = std::move (copy);
        EXPECT_FALSE (copy);
        EXPECT_EQ (t->getReferenceCount(), 3);
        EXPECT_EQ (moved->value(), 42);
    }

    // All three Ptrs are gone, so only the creation reference remains.
    EXPECT_EQ (t->getReferenceCount(), 1);
    EXPECT_EQ (destroyed, 0);

    {
        // adopt takes over the creation reference without adding one.
        auto owner = kit::com::Ptr<CountedThing>::adopt (t);
        EXPECT_EQ (t->getReferenceCount(), 1);
        auto* extra = owner.getWithIncrementedRefCount();
        EXPECT_EQ (extra->getReferenceCount(), 2);
        // Gives back the extra reference, so the owner's release at scope end is the one that
        // destroys the object.
        extra->release();
    }

    EXPECT_EQ (destroyed, 1);
}

TEST (ComPtr, ResetDetachAndAssignment)
{
    int destroyed = 0;
    auto a = kit::com::create<Thing> (destroyed);
    kit::com::Ptr<CountedThing> b = a;
    EXPECT_EQ (a->getReferenceCount(), 2);
    b = b; // self-assignment keeps the reference
    EXPECT_EQ (a->getReferenceCount(), 2);
    b = nullptr;
    EXPECT_EQ (a->getReferenceCount(), 1);
    // detach hands over the pointer without releasing it, so the count stays at 1 until adopt and
    // reset.
    auto* raw = a.detach();
    EXPECT_FALSE (a);
    EXPECT_EQ (raw->getReferenceCount(), 1);
    auto again = kit::com::Ptr<Thing>::adopt (raw);
    again.reset();
    EXPECT_EQ (destroyed, 1);
}

TEST (ComPtr, ConcurrentCopiesKeepTheCountExact)
{
    int destroyed = 0;
    auto shared = kit::com::create<Thing> (destroyed);
    std::vector<std::thread> threads;

    for (int i = 0; i < 4; ++i)
        threads.emplace_back ([shared] {
            for (int j = 0; j < 10000; ++j)
                kit::com::Ptr<Thing> copy (shared);
        });

    for (auto& t : threads)
        t.join();

    EXPECT_EQ (shared->getReferenceCount(), 1);
    shared.reset();
    EXPECT_EQ (destroyed, 1);
}

TEST (ComString, HoldsTextAndIsZeroTerminated)
{
    // The embedded zero byte shows that size comes from the stored length, not from a terminator.
    auto* raw = kit::com::createRawString (std::string ("ab\0c", 4));
    EXPECT_EQ (raw->getReferenceCount(), 1);
    EXPECT_EQ (raw->size(), 4u);
    EXPECT_EQ (raw->view(), std::string_view ("ab\0c", 4));
    EXPECT_EQ (raw->end()[0], '\0');
    // Consumes the creation reference while returning the text.
    EXPECT_EQ (kit::com::toStringAndRelease (raw), std::string ("ab\0c", 4));

    auto empty = kit::com::createString ({});
    EXPECT_EQ (empty->begin(), empty->end());
    EXPECT_STREQ (empty->c_str(), "");
    EXPECT_EQ (kit::com::toString (nullptr), "");
    EXPECT_EQ (kit::com::toStringAndRelease (nullptr), "");
}
