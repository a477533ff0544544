// The Bot API's argument reading: keys found by text, digits skipped to, values unescaped.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "botapi/BotArguments.h"

using namespace Brimwell;

TEST(BotArguments, Numbers) {
    struct Case {
        const char* args;
        std::optional<uint64_t> value;  // nullopt: unreadable, the frame is dropped
    };
    const Case cases[] = {
        {R"({"clientId":42})", 42},
        {R"({"other":1})", 0},                         // absent
        {R"({"clientId": 42})", 42},                   // spaces skipped
        {R"({"clientId":"42"})", 42},                  // quotes skipped
        {R"({"clientId":-42})", 42},                   // the sign is skipped too
        {R"({"clientId":abc7})", 7},                   // letters skipped
        {R"({"clientId":"x","channelId":3})", 3},      // the next digit, whichever key holds it
        {R"({"clientId":12,"clientId":99})", 12},      // first occurrence wins
        {R"({"clientId" :5})", 0},                     // white space before the colon: no key
        {R"({"clientId":})", std::nullopt},            // no digit after the key
        {R"({"clientId":4294967295})", 4294967295u},   // the largest client id
        {R"({"clientId":4294967296})", std::nullopt},  // beyond it
        {R"({"clientId":99999999999999999999999})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        if (c.value) {
            EXPECT_EQ(BotArguments::number(c.args, "clientId", UINT32_MAX), *c.value);
        } else {
            EXPECT_THROW(BotArguments::number(c.args, "clientId", UINT32_MAX), BotArguments::Unreadable);
        }
    }
}

TEST(BotArguments, StringsFlagAndDuration) {
    struct Case {
        const char* args;
        const char* text;
    };
    const Case strings[] = {
        {R"({"text":"hello world"})", "hello world"},
        {R"({"text": "hello"})", ""},  // a space after the colon: not found
        {R"({"text":"unterminated)", ""},
        {R"({"text":"a\"b"})", "a\\"},  // escapes are not interpreted
        {R"({"text":"","text":"second"})", ""},
        {R"({"text":"line\nbreak"})", "line\\nbreak"},
    };
    for (const Case& c : strings) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(BotArguments::string(c.args, "text"), c.text);
    }

    EXPECT_TRUE(BotArguments::all(R"({"text":"x","all":true})"));
    EXPECT_FALSE(BotArguments::all(R"({"all": true})"));
    EXPECT_FALSE(BotArguments::all(R"({"all":"true"})"));

    EXPECT_EQ(BotArguments::durationSec(R"({"durationSec":60})"), 60);
    EXPECT_EQ(BotArguments::durationSec(R"({"durationSec":-60})"), 60);
    EXPECT_EQ(BotArguments::durationSec(R"({"reason":"x"})"), 0);
    EXPECT_EQ(BotArguments::durationSec(R"({"durationSec":})"), 0);
    EXPECT_EQ(BotArguments::durationSec(R"({"durationSec":9223372036854775807})"), INT64_MAX);
    EXPECT_THROW(BotArguments::durationSec(R"({"durationSec":9223372036854775808})"), BotArguments::Unreadable);
}
