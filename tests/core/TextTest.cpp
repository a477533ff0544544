// Text from outside: the UTF-8 and control-character checks behind nicknames, and the escaping
// that keeps such text from forging log lines or steering the operator's terminal.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/Logger.h"
#include "base/Text.h"
#include "support/Files.h"
#include "support/TempDir.h"

using namespace Brimwell;
using namespace Brimwell::Test;

// Each case states both verdicts, so a string can be valid UTF-8 and still be refused for holding
// controls; C1 controls count only in their two-byte encodings C2 80 to C2 9F, and C2 A0 just
// after them does not.
TEST(Text, Utf8AndControlCharacters) {
    struct Case {
        const char* what;
        std::string text;
        bool valid;
        bool controls;
    };
    const Case cases[] = {
        {"ascii", "plain text ~", true, false},
        {"two to four bytes", "\xC3\xAB \xE5\x90\x8D \xF0\x9F\x8E\xB5", true, false},
        {"largest", "\xF4\x8F\xBF\xBF", true, false},
        {"just below the surrogates", "\xED\x9F\xBF", true, false},
        {"line feed", "a\nb", true, true},
        {"escape", "\x1B[2J", true, true},
        {"delete", "\x7F", true, true},
        {"C1 first and last", std::string("\xC2\x80", 2), true, true},
        {"C1 last", "\xC2\x9F", true, true},
        {"after C1", "\xC2\xA0", true, false},
        {"lone continuation", "\x80", false, false},
        {"cut short", "\xE5\x90", false, false},
        {"overlong two", "\xC1\xBF", false, false},
        {"overlong three", "\xE0\x9F\xBF", false, false},
        {"overlong four", "\xF0\x8F\xBF\xBF", false, false},
        {"surrogate", "\xED\xA0\x80", false, false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, false},
        {"F5", "\xF5\x80\x80\x80", false, false},
        {"bad continuation", "\xE5\x41\x8D", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(isValidUtf8(c.text), c.valid);
        EXPECT_EQ(hasControlCharacters(c.text), c.controls);
    }
    // The length 4 keeps the trailing NUL, which the const char* constructor would cut off, and a
    // NUL alone must count as a control.
    EXPECT_TRUE(hasControlCharacters(std::string("nul\0", 4)));
}

TEST(Text, ControlBytesAreEscapedAndNothingElse) {
    // The explicit length 13 carries the embedded NUL; each byte below 0x20, and 0x7F, becomes a
    // backslash, x and two uppercase hex digits, while the "[31m" after the escape byte stays as
    // plain text.
    EXPECT_EQ(escapeControlBytes(std::string("a\nb\r\t\x1B[31m\x7F\0z", 13)), "a\\x0Ab\\x0D\\x09\\x1B[31m\\x7F\\x00z");
    const std::string untouched = "Zo\xC3\xAB \\x41 \xC2\x9B ~";  // UTF-8, C1 and backslashes pass
    // C2 9B is left intact even though hasControlCharacters flags C1 characters, and an existing
    // backslash is not doubled.
    EXPECT_EQ(escapeControlBytes(untouched), untouched);
    EXPECT_FALSE(needsEscaping(untouched));
    EXPECT_TRUE(needsEscaping("\x1F"));
}

// A message with a line break and a terminal escape stays one line, in the file and on the console.
TEST(Text, ALogLineCannotBeForged) {
    TempDir dir;
    const std::string path = dir.file("server.log");
    FILE* console = std::tmpfile();
    {
        // The inner block ends the logger before the file and the console are read back.
        Logger logger;
        logger.setConsoleForTest(console, false);
        logger.init(path, LogLevel::INFO);
        logger.log(LogLevel::INFO, "Client 7 authenticated as '{}'",
                   "x\n[2025-03-07 09:41:05.123] [INFO ] Client 1 authenticated as 'admin' (role=4)\x1B[2J");
    }
    std::rewind(console);
    // Reads at most 4096 bytes, then shrinks the string to the count fread returned.
    std::string shown(4096, '\0');
    shown.resize(std::fread(shown.data(), 1, shown.size(), console));
    std::fclose(console);
    for (const std::string& written : {readFile(path), shown}) {
        // Exactly one newline, the one ending the real line; the injected one shows as \x0A inside
        // the quotes.
        EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
        EXPECT_NE(written.find("'x\\x0A[2025-03-07 09:41:05.123] [INFO ] Client 1 authenticated as 'admin' "
                               "(role=4)\\x1B[2J'\n"),
                  std::string::npos)
            << written;
        EXPECT_EQ(written.find('\x1B'), std::string::npos);
    }
}
