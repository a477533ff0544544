// Every secret comes from the kernel's CSPRNG, one draw each, in its fixed format. The test
// binary stands in for the C library's getrandom: it passes every call through unless a test
// scripts the bytes, which shows where each secret's randomness comes from and how much of it.
#include <gtest/gtest.h>

#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <set>

#include "access/Tokens.h"
#include "db/SqliteDatabase.h"
#include "support/TempDir.h"
#include "web/PanelTokens.h"
#include "web/WebPanel.h"

namespace {

std::atomic<bool> scripted{false};
std::atomic<int> draws{0};

}  // namespace

// While scripted, each draw returns 0, 1, 2, ... from its first byte on.
extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    if (!scripted.load()) return static_cast<ssize_t>(::syscall(SYS_getrandom, buffer, length, flags));
    draws.fetch_add(1);
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i);
    return static_cast<ssize_t>(length);
}

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

class ScriptedKernel {
public:
    ScriptedKernel() {
        draws = 0;
        scripted = true;
    }
    ~ScriptedKernel() { scripted = false; }
    // Draws since the last call.
    int takeDraws() { return draws.exchange(0); }
};

}  // namespace

TEST(Secrets, EachIsOneKernelDrawInItsFormat) {
    TempDir dir;
    DB::SqliteDatabase db(dir.file("server.db"));
    db.Open();
    ScriptedKernel kernel;
    struct Case {
        const char* what;
        std::string secret;
        std::string expected;
    };
    const Case cases[] = {
        {"generateToken", generateToken(), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
        {"start-up key", generateStartupKey(), "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2"},
        {"panel session", sessionToken(), "000102030405060708090a0b0c0d0e0f"},
        {"panel key", privilegeKeyToken(), "000102030405060708090a0b0c0d0e0f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.secret, c.expected);
    }
    EXPECT_EQ(kernel.takeDraws(), 4);
    ::testing::internal::CaptureStdout();
    const std::string password = settlePanelPassword(db, 9380);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(password, "abcdefghijkmnpqrstuv");
    EXPECT_EQ(kernel.takeDraws(), 1);
}

TEST(Secrets, FormatsHoldAndNoTwoRepeat) {
    const auto allOf = [](const std::string& text, std::string_view alphabet) {
        return text.find_first_not_of(alphabet) == std::string::npos;
    };
    const std::string_view hex = "0123456789abcdef", keyAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789-";
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string token = generateToken(), key = generateStartupKey(), session = sessionToken();
        EXPECT_TRUE(token.size() == 64 && allOf(token, hex)) << token;
        EXPECT_TRUE(key.size() == 29 && allOf(key, keyAlphabet) && key[5] == '-' && key[11] == '-' && key[17] == '-' &&
                    key[23] == '-' && std::count(key.begin(), key.end(), '-') == 4)
            << key;
        EXPECT_TRUE(session.size() == 32 && allOf(session, hex)) << session;
        seen.insert({token, key, session});
    }
    EXPECT_EQ(seen.size(), 600u);
}
