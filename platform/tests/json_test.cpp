/*
 * Checks that dumping JSON fails on numbers the format cannot express, and that the two value
 * types differ in key order.
 */
#include "zelvar/platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using zelvar::platform::json::dump;
using zelvar::platform::json::OrderedValue;
using zelvar::platform::json::Value;

TEST(Json, RefusesNonFiniteNumbersAnywhereInTheTree) {
    const double cases[] = {std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
    for (double bad : cases) {
        // The bad number sits in an array inside a nested object, so checking only the top level
        // would miss it.
        Value nested = {{"a", 1}, {"b", {{"c", Value::array({1.0, bad})}}}};
        auto out = dump(nested);
        ASSERT_FALSE(out.has_value()) << bad;
        EXPECT_EQ(out.error().code, zelvar::platform::json::kNonFiniteNumberCode);
    }
}

TEST(Json, CompactSortedAndOrderedForms) {
    Value sorted = {{"b", 1}, {"a", 2.5}, {"c", nullptr}};
    // Keys come out sorted here, while OrderedValue below keeps insertion order.
    EXPECT_EQ(dump(sorted).value(), R"({"a":2.5,"b":1,"c":null})");
    OrderedValue ordered;
    ordered["type"] = "ready";
    ordered["id"] = "x\"y";
    EXPECT_EQ(dump(ordered).value(), R"({"type":"ready","id":"x\"y"})");
}
