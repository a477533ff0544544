#include "base/Utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Brimwell {
namespace {

TEST(Utf8, ValidAsRfc3629Says) {
    struct Case {
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9", true},                   // U+00E9
        {"\xE2\x82\xAC", true},               // U+20AC
        {"\xF0\x9F\x8E\xB5", true},           // U+1F3B5
        {"\xF4\x8F\xBF\xBF", true},           // U+10FFFF
        {"\xEF\xBB\xBF", true},               // a byte-order mark is a character like any other
        {"\x80", false},                      // continuation without a lead
        {"\xC0\xAF", false},                  // overlong '/'
        {"\xC1\xBF", false},                  // overlong
        {"\xE0\x80\xAF", false},              // overlong
        {"\xF0\x80\x80\xAF", false},          // overlong
        {"\xED\xA0\x80", false},              // surrogate U+D800
        {"\xF4\x90\x80\x80", false},          // past U+10FFFF
        {"\xF5\x80\x80\x80", false},          // lead byte never used
        {"\xE2\x82", false},                  // cut short
        {"\xE2\x28\xA1", false},              // bad continuation
        {std::string("a\0b", 3), true},       // NUL is a character
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(validUtf8(c.text), c.valid);
    }
}

}  // namespace
}  // namespace Brimwell
