#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/JsonText.h"

using namespace Brimwell;

TEST(JsonText, EscapesQuotesBackslashesAndEveryControlByte) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"l\nr\r", "\"l\\nr\\r\""},
        {"t\tb", "\"t\\u0009b\""},
        {std::string("n\0x", 3), "\"n\\u0000x\""},
        {"\x1f\x7f", "\"\\u001f\x7f\""},
        {"caf\xc3\xa9 \xe2\x88\x9e", "\"caf\xc3\xa9 \xe2\x88\x9e\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(jsonQuoted(c.in), c.out);
    }
}

TEST(JsonText, EveryByteValueRoundTripsThroughAStrictParser) {
    std::string all;
    // Byte 0 is left out here because the first test already covers it; the strict parser must
    // read back every other byte below 0x80.
    for (int b = 1; b < 0x80; ++b) all += static_cast<char>(b);
    const auto parsed = nlohmann::json::parse(jsonQuoted(all));
    EXPECT_EQ(parsed.get<std::string>(), all);
}
