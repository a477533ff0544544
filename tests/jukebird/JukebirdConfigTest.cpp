// Jukebird's readers and helpers without the server: settings, playlist, command words,
// volume numbers, the queue listing, the send schedule and the child process handling.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "jukebird/ChildProcess.h"
#include "jukebird/JukebirdConfig.h"
#include "jukebird/Pacer.h"
#include "support/ServerFixture.h"

namespace Jukebird {
namespace {

TEST(JukebirdSettings, LinesApplyOverTheDefaultsAndBadNumbersKeepThem) {
    struct Case {
        const char* text;
        uint16_t channel, announce;
        int32_t volume;
        bool loop;
        size_t warnings;
    } cases[] = {
        {"", 0, 0, 80, true, 0},
        {"volume = 30\n", 0, 0, 30, true, 0},
        {"volume=150\nvolume=-5", 0, 0, 0, true, 0},
        {"volume=abc\n", 0, 0, 80, true, 1},
        {"volume=99999999999\n", 0, 0, 80, true, 1},
        {"channel_id=70000\r\n", 4464, 0, 80, true, 0},
        {"channel_id = 5\nchannel_id=6\n", 6, 0, 80, true, 0},
        {"channel_id=-1\nchannel_id=5x\nchannel_id=\n", 0, 0, 80, true, 3},
        {"\t announce_channel = 7 \n", 0, 7, 80, true, 0},
        {"loop=yes\n", 0, 0, 80, false, 0},
        {"loop=false\nloop=1\n", 0, 0, 80, true, 0},
        {"channel_id 5\n# channel_id=9\n  #volume=1\nmystery=3\n", 0, 0, 80, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedSettings parsed = parseSettings(c.text);
        EXPECT_EQ(parsed.settings.channelId, c.channel);
        EXPECT_EQ(parsed.settings.announceChannel, c.announce);
        EXPECT_EQ(parsed.settings.volume, c.volume);
        EXPECT_EQ(parsed.settings.loop, c.loop);
        EXPECT_EQ(parsed.warnings.size(), c.warnings);
    }
    // A second reader keeps what the file does not set, and a warning cannot forge log lines.
    const ParsedSettings again = parseSettings("volume=\x1b[31mred\n", Settings{3, 4, 55, false});
    EXPECT_EQ(again.settings.channelId, 3);
    EXPECT_EQ(again.settings.volume, 55);
    ASSERT_EQ(again.warnings.size(), 1u);
    // The escape byte shows up as '?', and the kept 55 is the base's volume, not the default 80.
    EXPECT_EQ(again.warnings[0], "[MusicBot] Invalid volume '?[31mred' in music_plugin.cfg, keeping 55");
}

// Lines are trimmed at both ends, tab and CR included, before the '#' test, so an indented comment
// is skipped while the space inside a URL stays.
TEST(JukebirdPlaylist, SkipsBlankAndCommentLinesAndKeepsInnerSpaces) {
    const auto urls = parsePlaylist("  \n  # a comment\nhttps://a.test/x y  \r\n\n\thttps://b.test\n#https://c.test");
    EXPECT_EQ(urls, (std::vector<std::string>{"https://a.test/x y", "https://b.test"}));
    EXPECT_TRUE(parsePlaylist("").empty());
}

// A command must begin, after leading blanks, with '!music' in exactly that case; the trimmed rest
// is the sub-command even with no space before it, and a bare command gives an empty string.
TEST(JukebirdCommands, SubCommandAndVolumeWords) {
    const std::pair<const char*, std::optional<std::string>> words[] = {
        {"!music", ""},
        {"  !music  play \r\n", "play"},
        {"!musicplay", "play"},
        {"!music volume 5", "volume 5"},
        {"!Music play", std::nullopt},
        {"!musi", std::nullopt},
        {"say !music", std::nullopt},
    };
    for (const auto& [text, expected] : words) {
        SCOPED_TRACE(text);
        EXPECT_EQ(musicSubCommand(text), expected);
    }
    // Volumes skip leading blanks, take one sign and digits, and ignore what follows, then clamp
    // to 0..100; a number outside the int32 range is refused rather than clamped, so 2147483647
    // gives 100 but 2147483648 gives nothing.
    const std::pair<const char*, std::optional<int32_t>> volumes[] = {
        {"150", 100},
        {"-5", 0},
        {" 42abc", 42},
        {"+7", 7},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"- 5", std::nullopt},
        {"2147483647", 100},
        {"2147483648", std::nullopt},
        {"-2147483648", 0},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, expected] : volumes) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseVolume(text), expected);
    }
}

TEST(JukebirdCommands, ListingMarksTheCurrentTrack) {
    // The current index gets the arrow in place of the two-space indent, -1 marks no line, and one
    // track still reads '1 tracks'.
    EXPECT_EQ(playlistListing({}, -1), "Queue is empty. Add URLs to youtube.txt.");
    EXPECT_EQ(playlistListing({"a", "b"}, 1), "\xF0\x9F\x8E\xB5 Playlist (2 tracks):\n  1. a\n\xE2\x96\xB6 2. b\n");
    EXPECT_EQ(playlistListing({"a"}, -1), "\xF0\x9F\x8E\xB5 Playlist (1 tracks):\n  1. a\n");
}

TEST(JukebirdText, TruncationNeverSplitsACharacter) {
    // The limit counts bytes: the two-byte é does not fit in 2, so only 'a' remains, and a
    // four-byte character under a limit of 3 leaves nothing.
    EXPECT_EQ(truncateUtf8("a\xC3\xA9", 2), "a");
    EXPECT_EQ(truncateUtf8("a\xC3\xA9", 3), "a\xC3\xA9");
    EXPECT_EQ(truncateUtf8("\xF0\x9F\x8E\xB5x", 3), "");
    EXPECT_EQ(truncateUtf8("abc", 2), "ab");
}

// The first due frame fixes the schedule; with 20 ms slots after it, 2010 ms is early and 2020 ms
// is due.
TEST(JukebirdPacer, ScheduleStartsWithTheFirstQueuedFrameAndCatchesUpThreeAtATime) {
    constexpr int64_t ms = 1'000'000;
    Pacer p;
    // The first frame arrives two seconds after playback began: it goes out alone.
    EXPECT_TRUE(p.due(2000 * ms));
    p.sent();
    EXPECT_FALSE(p.due(2010 * ms));
    EXPECT_TRUE(p.due(2020 * ms));
    p.sent();
    // A dry spell of 100 ms leaves the schedule behind; later frames are due at once.
    int dueNow = 0;
    // After the send at 2020 ms, the slots from 2040 through 2140 have all passed, which is more
    // than kMaxPerTick, so the loop stops at the cap and expects to reach it.
    while (dueNow < Pacer::kMaxPerTick && p.due(2140 * ms)) {
        p.sent();
        ++dueNow;
    }
    EXPECT_EQ(dueNow, Pacer::kMaxPerTick);
    // After reset the schedule starts again from whatever frame comes next, however late it is.
    p.reset();
    EXPECT_TRUE(p.due(9000 * ms));
}

// A zombie keeps its /proc entry, so this is true only once the process is reaped.
bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// The string travels as sh's $0 and is echoed after the sleeper's pid, so it must come back as one
// unchanged argument; terminate must then end a helper that ignores SIGTERM in under 2 s.
TEST(JukebirdChild, ArgumentsStayWholeAndAStubbornGroupIsKilledAndReaped) {
    const std::string hostile = "x\"; touch /nonexistent/pwned; \"";
    // The helper ignores SIGTERM and starts a grandchild in the same group.
    auto child =
        ChildProcess::spawn({"sh", "-c", "trap '' TERM; sleep 60 & echo \"$!:$0\"; wait; wait", hostile}, true);
    ASSERT_TRUE(child);
    Wake wake;
    const auto line = child->readLine(4095, wake);
    ASSERT_TRUE(line);
    const size_t colon = line->find(':');
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(line->substr(colon + 1), hostile);
    const pid_t pid = child->pid();
    const auto start = std::chrono::steady_clock::now();
    child->terminate();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(gone(pid));
    // The grandchild went down with the group (whoever reaps it now).
    const pid_t sleeper = std::stoi(line->substr(0, colon));
    // Reads /proc/<pid>/stat and takes the state letter after the last ') ', since the name in
    // parentheses may itself hold one; Z or X, or no file at all (empty text, npos), counts as
    // dead.
    auto dead = [&] {
        std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t paren = text.rfind(") ");
        return paren == std::string::npos || text[paren + 2] == 'Z' || text[paren + 2] == 'X';
    };
    EXPECT_TRUE(Brimwell::Test::eventually(dead));
}

TEST(JukebirdChild, WakeInterruptsABlockedReadAndMissingProgramsDoNotStart) {
    auto child = ChildProcess::spawn({"sleep", "60"}, true);
    ASSERT_TRUE(child);
    Wake wake;
    std::thread waker([&] { wake.raise(); });
    char buffer[16];
    // The raise from the other thread makes the blocked read return -1, although sleep never
    // writes anything.
    EXPECT_EQ(child->read(buffer, sizeof buffer, wake), -1);
    waker.join();
    const pid_t pid = child->pid();
    child->finish(wake);  // raised: terminates instead of waiting a minute
    EXPECT_TRUE(gone(pid));

    // spawn gives an empty result when the program cannot be run.
    EXPECT_FALSE(ChildProcess::spawn({"brimwell-no-such-program"}, true));
}

}  // namespace
}  // namespace Jukebird
