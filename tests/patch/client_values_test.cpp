/*
 * Checks readFlag against a table of values. Booleans and numbers give true when non-zero. Strings
 * are read as a leading integer, skipping white space, with the default used when no integer is
 * found. The empty Value gives false when the default is false.
 */
#include "patch/client_values.h"

#include <gtest/gtest.h>

// One flag rule serves view requests, manifest fields and annotations alike.
TEST (ClientValues, FlagsReadLikeStrtolAndFallBackToTheDefault)
{
    using kit::value::Value;

    struct Case { Value value; bool defaultValue; bool expected; };
    const Case cases[] = {
        { kit::value::createBool (true), false, true },
        { kit::value::createBool (false), true, false },
        { kit::value::createInt32 (0), true, false },
        { kit::value::createInt64 (-3), false, true },
        { kit::value::createFloat64 (0.5), false, true },
        { kit::value::createString ("true"), false, true },
        { kit::value::createString ("false"), true, true },     // no integer: the default
        { kit::value::createString (" 1"), false, true },       // leading white space is skipped
        { kit::value::createString ("\t-000x"), true, false },
        { kit::value::createString ("+20"), false, true },
        { kit::value::createString (""), true, true },
        { Value(), false, false },
    };

    // The type description printed on failure identifies the case, since the table rows carry no
    // other label.
    for (const auto& c : cases)
        EXPECT_EQ (trel::client_values::readFlag (c.value, c.defaultValue), c.expected)
            << kit::value::Value (c.value).getType().getDescription();
}
