/*
 * Covers Config's dotted-key lookup, in which typed getters fall back to a caller's default and
 * resolve throws instead, along with load errors, log level parsing and
 * loadConfigOrGenerateDefault. That last call writes a default document when the file is missing
 * but refuses a file that exists and is unusable, leaving it byte for byte as it was. The helper
 * configFrom writes JSON text into a temporary directory and loads it, so each test states its
 * configuration inline. A final test loads the example file shipped in the source tree and checks
 * it against the code defaults.
 */
#include <gtest/gtest.h>

#include "support/Files.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>

#include "base/Config.h"
#include "base/Logger.h"
#include "server/ClientLimits.h"
#include "support/ServerFixture.h"
#include "support/TempDir.h"
#include "voice/UdpVoiceServer.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

// Every call in a test writes the same c.json; the temporary ofstream is flushed and closed at the
// end of its statement, before load reads the file.
Config configFrom(const std::string& text, const TempDir& dir) {
    const std::string path = dir.file("c.json");
    std::ofstream(path) << text;
    Config config;
    config.load(path);
    return config;
}

}  // namespace

TEST(Config, GettersFallBackOnMissingKeysAndWrongTypes) {
    TempDir dir;
    const Config c = configFrom(R"({
        "server": {"tcpPort": 74536, "udpPort": "9000", "logLevel": 5, "logFile": "x.log",
                   "frac": -3.9, "flag": true, "big": 4294967297, "huge": 1e300,
                   "webPanel": {"enabled": "no", "port": 9381}},
        "a.b": {"c": 1}
    })",
                                dir);
    struct IntCase {
        const char* key;
        int32_t expected;
    };
    // Traced results: 74536 is returned as stored, with no range check; the string "9000" falls
    // back; -3.9 truncates toward zero to -3; true gives 1; 4294967297 (2^32 + 1) gives 1; 1e300
    // falls back; a path through a number, the empty key, and "a.b.c" all fall back, the last
    // because the dotted name "a.b" is split before the lookup.
    for (const IntCase& t : std::vector<IntCase>{{"server.tcpPort", 74536},
                                                 {"server.udpPort", 9988},
                                                 {"server.frac", -3},
                                                 {"server.flag", 1},
                                                 {"server.big", 1},
                                                 {"server.huge", 9988},
                                                 {"server.missing", 9988},
                                                 {"server.tcpPort.deeper", 9988},
                                                 {"", 9988},
                                                 {"server.webPanel.port", 9381},
                                                 {"a.b.c", 9988}}) {
        SCOPED_TRACE(t.key);
        EXPECT_EQ(c.getInt(t.key, 9988), t.expected);
    }
    // 74536 minus 65536 gives 9000.
    EXPECT_EQ(c.getPort("server.tcpPort", 9987), 9000);  // low 16 bits of 74536
    EXPECT_EQ(c.getString("server.logFile", "d"), "x.log");
    // logLevel holds the number 5; getString does not convert numbers, so the default is returned.
    EXPECT_EQ(c.getString("server.logLevel", "info"), "info");
    // A key that names an object, not a string, also gives the default.
    EXPECT_EQ(c.getString("server", "d"), "d");
    EXPECT_TRUE(c.getBool("server.webPanel.enabled"));  // a string is not a boolean
    // Called without a default, getBool answers true for a missing key, so only a stored false
    // turns the panel off, as the next config shows.
    EXPECT_TRUE(c.getBool("server.webPanel.missing"));
    EXPECT_TRUE(c.getBool("server.flag"));

    const Config off = configFrom(R"({"server": {"webPanel": {"enabled": false}}})", dir);
    EXPECT_FALSE(off.getBool("server.webPanel.enabled"));
}

TEST(Config, ResolveAndLoadErrors) {
    TempDir dir;
    const Config c = configFrom(R"({"server": {"tcpPort": 1}})", dir);
    // resolve returns the stored JSON value itself, which compares equal to 1.
    EXPECT_EQ(c.resolve("server.tcpPort"), 1);
    try {
        c.resolve("server.nope");
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        // A missing key throws std::out_of_range naming the full dotted key.
        EXPECT_STREQ(e.what(), "Key not found: server.nope");
    }
    Config missing;
    try {
        missing.load(dir.file("absent.json"));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // A file that cannot be opened throws std::runtime_error carrying the path as given.
        EXPECT_EQ(std::string(e.what()), "Config: cannot open file: " + dir.file("absent.json"));
    }
    // Bad JSON propagates from load as nlohmann's parse_error, not wrapped in runtime_error.
    EXPECT_THROW(configFrom("{ not json", dir), nlohmann::json::parse_error);
}

TEST(Config, ArrayRootGivesDefaultsEverywhere) {
    TempDir dir;
    // With an array at the root, no dotted key can match, so every getter below returns its
    // default.
    const Config c = configFrom(R"([{"server": {"tcpPort": 1}}])", dir);
    EXPECT_EQ(c.getInt("server.tcpPort", 9987), 9987);
    EXPECT_EQ(c.getString("server.logLevel", "info"), "info");
    EXPECT_TRUE(c.getBool("server.webPanel.enabled"));
}

TEST(Config, LogLevelTexts) {
    EXPECT_EQ(parseLogLevel("trace"), LogLevel::TRACE);
    EXPECT_EQ(parseLogLevel("debug"), LogLevel::DEBUG);
    EXPECT_EQ(parseLogLevel("info"), LogLevel::INFO);
    EXPECT_EQ(parseLogLevel("warn"), LogLevel::WARN);
    EXPECT_EQ(parseLogLevel("error"), LogLevel::ERROR);
    // Matching is case-sensitive, and any unknown text, including "WARN", maps to INFO.
    EXPECT_EQ(parseLogLevel("WARN"), LogLevel::INFO);
    EXPECT_EQ(parseLogLevel("fatal"), LogLevel::INFO);
}

TEST(Config, MissingFileGetsTheDefaultDocumentByteForByte) {
    TempDir dir;
    LogCapture logs;
    const std::string path = dir.file("server.json");
    Config c;
    // The lambda supplies the serverKey written into the generated file; the call reports success
    // even though no file was read.
    EXPECT_TRUE(loadConfigOrGenerateDefault(c, path, [] { return std::string("0123456789abcdef0123456789abcdef"); }));
    // The generated document takes effect only on the next load; this run keeps the values built
    // into the code.
    EXPECT_TRUE(c.root().is_null());  // this run keeps the code defaults
    EXPECT_TRUE(logs.waitFor("[WARN ] Config load failed (Config: cannot open file: " + path + "). Using defaults."));
    EXPECT_TRUE(logs.waitFor("[INFO ] Generated default config: " + path));
    // Keys appear in alphabetical order at every level, with four-space indentation and no
    // trailing line feed.
    const std::string expected = R"({
    "globalApi": {
        "country": "DE",
        "description": "",
        "listed": true,
        "publicIp": "auto"
    },
    "server": {
        "logFile": "brimwell.log",
        "logLevel": "info",
        "tcpPort": 9987,
        "udpPort": 9988,
        "webPanel": {
            "enabled": true,
            "password": "admin",
            "port": 9380
        }
    },
    "virtualServers": [
        {
            "id": 1,
            "maxSlots": 32,
            "name": "Brimwell Server",
            "serverKey": "0123456789abcdef0123456789abcdef",
            "welcomeMessage": "Welcome to Brimwell!"
        }
    ]
})";
    EXPECT_EQ(readFile(path), expected);

    Config again;
    // The file now exists, so it is loaded and the generator is not needed; getInt on an array
    // falls back to 0.
    EXPECT_TRUE(loadConfigOrGenerateDefault(again, path, [] { return std::string("unused"); }));
    EXPECT_EQ(again.getInt("virtualServers", 0), 0);
    EXPECT_EQ(again.root()["virtualServers"][0]["name"], "Brimwell Server");
}

// Running on code defaults would silently drop the operator's server password.
TEST(Config, AFileThatExistsButIsNotAnObjectStopsStartUpUntouched) {
    struct Case {
        const char* name;
        std::string text;
        std::string reason;
    };
    const Case cases[] = {
        {"syntax error", "{\"server\": {\"tcpPort\": 9000,}\n  // typo\n", "parse error at line 1, column 29"},
        {"array root", R"([{"server": {"serverPassword": "secret"}}])", "its root is not a JSON object"},
        {"empty file", "", "parse error at line 1, column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LogCapture logs;
        const std::string path = dir.file("server.json");
        std::ofstream(path) << c.text;
        Config config;
        bool asked = false;
        // Refusal returns false, and the key generator must never be called.
        EXPECT_FALSE(loadConfigOrGenerateDefault(config, path, [&] {
            asked = true;
            return std::string("k");
        }));
        EXPECT_FALSE(asked);
        EXPECT_TRUE(config.root().is_null());
        EXPECT_EQ(readFile(path), c.text);
        EXPECT_TRUE(logs.waitFor("[FATAL] Configuration file " + path + " is not usable: "));
        // The specific reason appears exactly once, after the common FATAL prefix.
        EXPECT_EQ(logs.count(c.reason), 1u);
        EXPECT_EQ(logs.count("Generated default config"), 0u);
    }
}

// The example installed for operators: it loads, states the defaults, and ships no usable
// administrator key (a copied example would otherwise open every server to the same key).
TEST(Config, ShippedExampleLoadsWithTheDefaultsAndNoKey) {
    // BRIMWELL_SOURCE_DIR is expected from the build, pointing at the source tree.
    const std::string path = BRIMWELL_SOURCE_DIR "/packaging/server.example.json";
    ASSERT_TRUE(std::filesystem::exists(path));  // the loader would write a default one there
    Config config;
    ASSERT_TRUE(loadConfigOrGenerateDefault(config, path, [] { return std::string("unused"); }));
    const ClientLimits limits = ClientLimits::fromConfig(config);
    const ClientLimits defaults;
    // std::tie compares all seven limit fields as one tuple, so the failure message shows both
    // sides together.
    EXPECT_EQ(std::tie(limits.loginTimeoutSeconds, limits.maxPendingPerAddress, limits.floodEnabled, limits.floodBurst,
                       limits.floodPerSecond, limits.voiceBurst, limits.voicePerSecond),
              std::tie(defaults.loginTimeoutSeconds, defaults.maxPendingPerAddress, defaults.floodEnabled,
                       defaults.floodBurst, defaults.floodPerSecond, defaults.voiceBurst, defaults.voicePerSecond));
    EXPECT_EQ(config.getPort("server.tcpPort", 0), 9987);
    EXPECT_EQ(config.getPort("server.udpPort", 0), 9988);
    EXPECT_EQ(config.getPort("server.botApiPort", 0), 9989);
    EXPECT_EQ(config.getPort("server.webPanel.port", 0), 9380);
    EXPECT_EQ(config.getString("server.dbPath", ""), "./data/server.db");
    EXPECT_EQ(config.getInt("server.voice.receiveBufferBytes", 0), UdpVoiceServer::kDefaultReceiveBufferBytes);
    EXPECT_EQ(config.root()["virtualServers"][0]["serverKey"], "");
}
