// The real Jukebird.so in a real server's plugins/: chat commands, playback into a voice
// channel with the real ffmpeg, and the handling of the outside programs. A stand-in yt-dlp
// (first on PATH) maps "page:<name>" to a WAV served over HTTP on 127.0.0.1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "support/HttpStub.h"
#include "support/ServerFixture.h"
#include "support/TestClient.h"
#include "support/Wire.h"
#include "support/WireCodes.h"
#include "voice/VoiceSupport.h"

namespace Brimwell::Test {
namespace {

namespace fs = std::filesystem;
// Samples per voice frame: 960 at 48000 Hz is 20 ms.
constexpr int kFrameSamples = 960;

// The server's children find their programs through PATH and Jukebird its files relative to
// the working directory: both are process-wide, so they are set before the server starts
// and restored after it is gone.
class ProcessEnvironment {
public:
    // The old values are read before anything changes; an unset PATH is saved as empty and comes
    // back set but empty.
    ProcessEnvironment(const fs::path& cwd, const std::string& path)
        : oldCwd_(fs::current_path()), oldPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        fs::current_path(cwd);
        ::setenv("PATH", path.c_str(), 1);
    }
    ~ProcessEnvironment() {
        fs::current_path(oldCwd_);
        ::setenv("PATH", oldPath_.c_str(), 1);
    }

private:
    fs::path oldCwd_;
    std::string oldPath_;
};

// Makes round(seconds × 48000) samples of a sine, 48480 for 1.01 s; a negative amplitude gives the
// same tone inverted, and the amplitude must stay within int16.
std::vector<int16_t> tone(double seconds, double hz, double amplitude) {
    std::vector<int16_t> samples(static_cast<size_t>(std::lround(seconds * 48000)));
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / 48000));
    }
    return samples;
}

// Builds a 44-byte mono, 16-bit, 48 kHz WAV header followed by the samples; the RIFF size is 36
// plus the data size, which is two bytes per sample.
std::string wav(const std::vector<int16_t>& samples) {
    std::string out;
    auto put = [&](uint32_t v, int bytes) {
        // Little-endian, lowest byte first.
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
    out += "RIFF";
    put(36 + data, 4);
    out += "WAVEfmt ";
    put(16, 4);
    put(1, 2);  // PCM
    put(1, 2);  // mono
    put(48000, 4);
    put(96000, 4);  // bytes per second
    put(2, 2);      // block align
    put(16, 2);     // bits
    out += "data";
    put(data, 4);
    // The uint16 cast keeps each sample's two's-complement bits.
    for (int16_t s : samples) put(static_cast<uint16_t>(s), 2);
    return out;
}

// What the listener should hear: 960-sample frames, the last one zero-padded, scaled.
std::vector<std::vector<int16_t>> expectedFrames(const std::vector<int16_t>& samples, int volume) {
    // For 48480 samples, 50 whole frames take 48000, and the 51st gets the remaining 480 samples
    // and 480 zeros.
    std::vector<std::vector<int16_t>> frames;
    for (size_t at = 0; at < samples.size(); at += kFrameSamples) {
        std::vector<int16_t> frame(kFrameSamples, 0);
        for (size_t i = 0; i < kFrameSamples && at + i < samples.size(); ++i) {
            // Scaled in float and truncated toward zero, so 12000 at volume 50 becomes 6000.
            frame[i] =
                static_cast<int16_t>(static_cast<float>(samples[at + i]) * (static_cast<float>(volume) / 100.0f));
        }
        frames.push_back(frame);
    }
    return frames;
}

class Jukebox : public ::testing::Test {
protected:
    Jukebox() {
        tones_["a"] = tone(1.01, 440, 12000);
        tones_["b"] = tone(0.2, 880, -20000);
        tones_["long"] = tone(10, 220, 8000);
        // Serves /<name>.wav for each tone and 404 for anything else.
        http_.setHandler([this](const StubRequest& r) {
            for (const auto& [name, samples] : tones_) {
                if (r.path == "/" + name + ".wav") return StubReply{200, wav(samples)};
            }
            return StubReply{404, ""};
        });
        fs::create_directories(dir_.path() / "bin");
        fs::create_directories(dir_.path() / "plugins" / "Jukebird");
        // The server loads the built plug-in through this link in plugins/.
        fs::create_symlink(BRIMWELL_JUKEBIRD, dir_.path() / "plugins" / "Jukebird.so");
        // yt-dlp as the plug-in uses it; every call is recorded with one [..] per argument.
        const std::string stub = dir_.file("bin/yt-dlp");
        // The script logs its arguments and takes the last one as the URL. For page:hang it
        // records its pid and turns into sleep (exec keeps the pid, so the file names the sleep),
        // and it exits 1 for any URL not starting with page:. For page:<name> it prints the stub's
        // WAV URL or 'Title <name>', depending on its first argument.
        std::ofstream(stub) << "#!/bin/sh\n"
                               "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; printf '\\n'; } >> '"
                            << dir_.file("calls.txt")
                            << "'\n"
                               "for url in \"$@\"; do :; done\n"
                               "case \"$url\" in\n"
                               "  page:hang) echo $$ > '"
                            << dir_.file("hang.pid")
                            << "'; exec /bin/sleep 60;;\n"
                               "  page:*) name=${url#page:};;\n"
                               "  *) exit 1;;\n"
                               "esac\n"
                               "case \"$1\" in\n"
                               "  --get-url) echo '"
                            << http_.url()
                            << "/'\"$name\".wav;;\n"
                               "  --get-title) echo \"Title $name\";;\n"
                               "esac\n";
        // Owner read, write and execute, so the PATH lookup can run it.
        fs::permissions(stub, fs::perms::owner_all);
    }

    // The server goes first, so the working directory and PATH are restored only after it and its
    // children are gone.
    void TearDown() override {
        ts.reset();
        env_.reset();
    }

    // Empty settings write no config file at all, while the playlist file is always written; PATH
    // gets bin first, and withSystemPath false leaves bin alone, so nothing else, ffmpeg included,
    // is found.
    void start(const std::string& settings, const std::string& playlist, bool withSystemPath = true) {
        if (!settings.empty()) std::ofstream(dir_.file("plugins/Jukebird/music_plugin.cfg")) << settings;
        std::ofstream(dir_.file("plugins/Jukebird/youtube.txt")) << playlist;
        const char* path = std::getenv("PATH");
        env_.emplace(dir_.path(), dir_.file("bin") + (withSystemPath && path ? std::string(":") + path : ""));
        auto config = TestServer::baseConfig(dir_);
        config["server"]["flood"] = {{"enabled", false}};
        config["virtualServers"] = {{{"id", 1}, {"name", "VS"}, {"serverKey", "key"}}};
        ts = std::make_unique<TestServer>(config);
        ASSERT_TRUE(ts->start());
        // Login waits until the plug-in is loaded, so the first commands cannot arrive before it.
        ASSERT_TRUE(ts->logs().waitFor("PluginLoader: loaded 'Jukebird' v1.0.0 by Brimwell"));
        // Only dj logs in with the virtual server's key; in these tests its commands are accepted
        // where member's are refused.
        djId_ = dj.login(ts->port(), "dj", "key");
        ASSERT_NE(djId_, 0u);
    }

    void writePlaylist(const std::string& text) { std::ofstream(dir_.file("plugins/Jukebird/youtube.txt")) << text; }

    // Registers dj's voice endpoint; dj sits in the Lobby with the music.
    UdpPeer listen() {
        // An empty voice datagram from dj lets the server record its UDP endpoint, and the wait
        // makes sure music frames have somewhere to go.
        UdpPeer peer(ts->server().udpPort());
        EXPECT_TRUE(peer.send(voiceDatagram(djId(), 1, 0, "")));
        EXPECT_TRUE(eventually([&] { return ts->server().udpVoice().endpointForTest(djId()).has_value(); }));
        return peer;
    }
    uint32_t djId() const { return djId_; }

    static std::optional<Chat> nextChat(TestClient& c, std::chrono::milliseconds timeout = 15s) {
        auto f = c.waitFor(kChatMessage, timeout);
        if (!f) return std::nullopt;
        return readChat(*f);
    }
    // The plug-in's next message, skipping the client's own chat.
    static std::string pluginSays(TestClient& c, std::chrono::milliseconds timeout = 15s) {
        // Chat with a nonzero sender is a client's own message and is skipped; a timeout returns
        // '<nothing>' so the comparison fails rather than hangs.
        for (;;) {
            auto chat = nextChat(c, timeout);
            if (!chat) return "<nothing>";
            if (chat->sender == 0) {
                EXPECT_EQ(chat->name, "[Jukebird]");
                return chat->text;
            }
        }
    }
    static void say(TestClient& c, const std::string& text) { c.send(PacketWriter(kChatSend).writeString(text)); }
    static std::string ask(TestClient& c, const std::string& text) {
        say(c, text);
        return pluginSays(c);
    }

    // Every datagram until `count` frames arrived: checks the header, returns the samples.
    static std::vector<std::vector<int16_t>> receiveFrames(const UdpPeer& peer, size_t count) {
        std::vector<std::vector<int16_t>> frames;
        while (frames.size() < count) {
            const auto d = peer.receive(15s);
            if (!d) break;
            const VoiceHeader h = parseVoiceHeader(*d);
            EXPECT_EQ(d->size(), 1940u);
            // The plug-in's voice is expected under this sender id, not dj's.
            EXPECT_EQ(h.clientId, 0xFFFF0000u);
            EXPECT_EQ(h.virtualServerId, 1);
            EXPECT_EQ(h.channelId, 1);
            EXPECT_EQ(h.format, 2);
            EXPECT_EQ(h.payloadLength, 1920);
            std::vector<int16_t> samples(kFrameSamples);
            for (int i = 0; i < kFrameSamples && d->size() == 1940; ++i) {
                samples[i] = static_cast<int16_t>(getLe(*d, 20 + 2 * i, 2));
            }
            frames.push_back(samples);
        }
        return frames;
    }

    std::string calls() const {
        // A missing calls.txt reads as empty, meaning yt-dlp never ran.
        std::ifstream in(dir_.file("calls.txt"));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    TempDir dir_;
    std::map<std::string, std::vector<int16_t>> tones_;
    HttpStub http_;
    std::optional<ProcessEnvironment> env_;
    std::unique_ptr<TestServer> ts;
    TestClient dj;
    uint32_t djId_ = 0;
};

const std::string kHelp = "🎵 Music commands: play · stop · skip · queue · np · volume <0-100> · reload";

// member lacks the key and is refused; since replies go to the channel, dj sees both refusals too.
TEST_F(Jukebox, CommandsAnswerModeratorsAndRefuseMembers) {
    start("channel_id = 1\n", "page:a\n# not a track\npage:b\n");
    TestClient member;
    ASSERT_NE(member.login(ts->port(), "member"), 0u);
    const std::string refused = "❌ Only moderators and admins can control the music bot.";
    EXPECT_EQ(ask(member, "!music"), refused);
    EXPECT_EQ(ask(member, "!music stop"), refused);
    // Replies go to the whole channel.
    EXPECT_EQ(pluginSays(dj), refused);
    EXPECT_EQ(pluginSays(dj), refused);

    // Unknown sub-commands and a volume with no number show help, a non-number shows usage,
    // volumes clamp, and '!musicnp' needs no space.
    const std::pair<const char*, std::string> table[] = {
        {"!music", kHelp},
        {"  !music dance  ", kHelp},
        {"!music volume", kHelp},
        {"!music volume 150", "🔊 Volume set to 100%"},
        {"!music volume -5", "🔊 Volume set to 0%"},
        {"!music volume loud", "❌ Usage: !music volume <0-100>"},
        {"!musicnp", "ℹ Nothing is currently playing."},
        {"!music skip", "❌ Nothing is playing."},
        {"!music queue", "🎵 Playlist (2 tracks):\n  1. page:a\n  2. page:b\n"},
    };
    for (const auto& [command, expected] : table) {
        SCOPED_TRACE(command);
        EXPECT_EQ(ask(dj, command), expected);
    }
    writePlaylist("page:a\npage:b\n  \npage:c\n");
    // Reload counts only non-blank, non-comment lines: 3 here, then 0 for a file holding one
    // comment.
    EXPECT_EQ(ask(dj, "!music reload"), "🔄 Playlist reloaded: 3 tracks. Use !music play to start.");
    writePlaylist("# nothing\n");
    EXPECT_EQ(ask(dj, "!music reload"), "🔄 Playlist reloaded: 0 tracks. Use !music play to start.");
    EXPECT_EQ(ask(dj, "!music play"), "❌ Playlist is empty. Add URLs to youtube.txt and use !music reload.");
    EXPECT_EQ(ask(dj, "!music queue"), "Queue is empty. Add URLs to youtube.txt.");
}

// With the volume unreadable the default 80 stays; without channel_id, play is refused, stop sends
// nothing (the next reply is np's), and yt-dlp never runs.
TEST_F(Jukebox, WithoutAMusicChannelNothingPlaysAndStopSaysNothing) {
    start("volume=loud\n", "page:a\n");
    EXPECT_TRUE(ts->logs().waitFor("[Jukebird] [MusicBot] Invalid volume 'loud' in music_plugin.cfg, keeping 80"));
    EXPECT_TRUE(ts->logs().waitFor("[Jukebird] [MusicBot] channel_id not set in music_plugin.cfg"));
    EXPECT_EQ(ask(dj, "!music play"), "❌ Set channel_id in music_plugin.cfg first.");
    say(dj, "!music stop");
    EXPECT_EQ(ask(dj, "!music np"), "ℹ Nothing is currently playing.");  // nothing came before it
    EXPECT_EQ(calls(), "");
}

TEST_F(Jukebox, PlaysTracksInOrderPaddedAndScaledThenFinishesOnce) {
    start("channel_id=1\nvolume=80\nloop=false\n", "page:a\npage:b\n");
    EXPECT_TRUE(ts->logs().waitFor("[Jukebird] [MusicBot] Ready. Music channel: 1, 2 tracks loaded."));
    const UdpPeer peer = listen();
    EXPECT_EQ(ask(dj, "!music volume 50"), "🔊 Volume set to 50%");
    EXPECT_EQ(ask(dj, "!music volume abc"), "❌ Usage: !music volume <0-100>");
    say(dj, "!music play");
    EXPECT_EQ(pluginSays(dj), "🎵 Now playing: **Title a**");

    // Track a's 48480 samples make 51 frames with the last half zeros; track b's 0.2 s is 9600
    // samples, exactly 10 frames.
    auto expected = expectedFrames(tones_["a"], 50);
    ASSERT_EQ(expected.size(), 51u);  // 1.01 s: 50 whole frames and half of one
    EXPECT_EQ(expected.back()[kFrameSamples / 2], 0);
    const auto b = expectedFrames(tones_["b"], 50);
    expected.insert(expected.end(), b.begin(), b.end());
    // All of a and then all of b arrive frame by frame, scaled to 50%, with no extra frames
    // between the tracks.
    const auto frames = receiveFrames(peer, expected.size());
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i], expected[i]) << "frame " << i;
    }
    EXPECT_EQ(pluginSays(dj), "🎵 Now playing: **Title b**");
    EXPECT_EQ(pluginSays(dj), "🎵 Playlist finished.");
    EXPECT_EQ(ask(dj, "!music np"), "ℹ Nothing is currently playing.");  // finished only once

    // Play again replays the last track.
    say(dj, "!music play");
    EXPECT_EQ(pluginSays(dj), "🎵 Now playing: **Title b**");
    EXPECT_EQ(receiveFrames(peer, b.size()), b);
    EXPECT_EQ(pluginSays(dj), "🎵 Playlist finished.");
    // No datagram follows the replay.
    EXPECT_TRUE(peer.empty());
}

TEST_F(Jukebox, SkipOnTheLastTrackLoopsToTheFirst) {
    // loop is on by default, so skip on the last track returns to the first, and stop clears the ▶
    // marker from the queue.
    start("channel_id=1\n", "page:b\npage:long\n");
    say(dj, "!music play");
    EXPECT_EQ(pluginSays(dj), "🎵 Now playing: **Title b**");
    EXPECT_EQ(pluginSays(dj), "🎵 Now playing: **Title long**");
    EXPECT_EQ(ask(dj, "!music play"), "▶ Already playing.");
    EXPECT_EQ(ask(dj, "!music np"), "🎵 Now playing: **Title long**");
    EXPECT_EQ(ask(dj, "!music queue"), "🎵 Playlist (2 tracks):\n  1. page:b\n▶ 2. page:long\n");
    EXPECT_EQ(ask(dj, "!music skip"), "⏭ Skipping...");
    EXPECT_EQ(pluginSays(dj), "🎵 Now playing: **Title b**");
    EXPECT_EQ(ask(dj, "!music stop"), "⏹ Music stopped.");
    EXPECT_EQ(ask(dj, "!music queue"), "🎵 Playlist (2 tracks):\n  1. page:b\n  2. page:long\n");
}

// yt-dlp for page:hang becomes a 60 s sleep; stop must answer within 1 s and leave no /proc entry
// for that pid, so the sleep was killed and reaped.
TEST_F(Jukebox, StopEndsAHangingResolverAtOnce) {
    start("channel_id=1\n", "page:hang\n");
    say(dj, "!music play");
    ASSERT_TRUE(
        eventually([&] { return fs::exists(dir_.file("hang.pid")) && fs::file_size(dir_.file("hang.pid")) > 0; }));
    const std::string pid = [&] {
        std::ifstream in(dir_.file("hang.pid"));
        std::string s;
        in >> s;
        return s;
    }();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(dj, "!music stop"), "⏹ Music stopped.");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_FALSE(fs::exists("/proc/" + pid)) << "the resolver is gone and reaped";
}

// Children of this process that still exist (zombies included).
std::string children() {
    std::string all;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        all += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

TEST_F(Jukebox, CommandsRacingPlaybackLeaveNoChildBehind) {
    start("channel_id=1\n", "page:long\npage:b\npage:hang\n");
    // Fifty commands are sent without waiting, so they overlap with resolving, playback and
    // reloads.
    for (int i = 0; i < 10; ++i) {
        for (const char* command : {"!music play", "!music skip", "!music reload", "!music play", "!music skip"}) {
            say(dj, command);
        }
    }
    say(dj, "!music stop");
    // Replies are drained until the stop confirmation; a timeout fails the test instead of looping
    // forever.
    for (std::string said; said != "⏹ Music stopped.";) {
        said = pluginSays(dj);
        ASSERT_NE(said, "<nothing>");
    }
    EXPECT_EQ(ask(dj, "!music np"), "ℹ Nothing is currently playing.");
    EXPECT_EQ(children(), "");
}

TEST_F(Jukebox, OnlyYtDlpRunsAndAnUnresolvableTrackIsSkipped) {
    // Neither the hostile line nor the option-like line starts with page:, so the stub exits 1 for
    // both and they are skipped. The pwned file must never appear. The call log shows every URL
    // after '--', with a title lookup only for page:b.
    const std::string hostile = "https://x/\"; touch " + dir_.file("pwned") + "; \"";
    // A line that looks like an option reaches yt-dlp after "--", as a URL.
    const std::string option = "--exec=touch " + dir_.file("pwned");
    start("channel_id=1\nloop=0\n", hostile + "\n" + option + "\npage:b\n");
    say(dj, "!music play");
    EXPECT_EQ(pluginSays(dj), "🎵 Now playing: **Title b**");
    EXPECT_TRUE(ts->logs().waitFor("[Jukebird] [MusicBot] Could not resolve: " + hostile));
    EXPECT_TRUE(ts->logs().waitFor("[Jukebird] [MusicBot] Could not resolve: " + option));
    EXPECT_EQ(pluginSays(dj), "🎵 Playlist finished.");
    EXPECT_FALSE(fs::exists(dir_.file("pwned")));
    EXPECT_EQ(calls(), "[--get-url][-f][bestaudio/best][--no-playlist][--][" + hostile +
                           "]\n"
                           "[--get-url][-f][bestaudio/best][--no-playlist][--][" +
                           option +
                           "]\n"
                           "[--get-url][-f][bestaudio/best][--no-playlist][--][page:b]\n"
                           "[--get-title][--no-playlist][--][page:b]\n");
}

TEST_F(Jukebox, WithoutFfmpegTracksAreAnnouncedLoggedAndPassed) {
    // false drops the system PATH, so ffmpeg cannot start; each track is still announced and
    // logged, then passed over.
    start("channel_id=1\nloop=false\n", "page:a\npage:b\n", false);
    say(dj, "!music play");
    EXPECT_EQ(pluginSays(dj), "🎵 Now playing: **Title a**");
    EXPECT_EQ(pluginSays(dj), "🎵 Now playing: **Title b**");
    EXPECT_EQ(pluginSays(dj), "🎵 Playlist finished.");
    EXPECT_EQ(ts->logs().count("[Jukebird] [MusicBot] ffmpeg failed to start"), 2u);
}

}  // namespace
}  // namespace Brimwell::Test
