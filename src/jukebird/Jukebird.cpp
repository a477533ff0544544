// Jukebird: plays the URLs of plugins/Jukebird/youtube.txt into one voice channel. yt-dlp
// resolves each page to a media URL and a title, ffmpeg decodes it to 48 kHz mono PCM, a
// worker thread queues 20 ms frames, and the host's 20 ms timer sends them.
//
// One state serves every loader of the module. Commands (network threads), the tick (each
// loader's timer thread) and shutdown take `control` for every transition; the worker never
// does, so joining it under `control` cannot deadlock, and the tick only tries `control`, so
// a command in progress never stalls the timer thread.
#include <brimwell/plugin.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jukebird/ChildProcess.h"
#include "jukebird/JukebirdConfig.h"
#include "jukebird/Pacer.h"

namespace Jukebird {
namespace {

// 960 samples at 48 kHz mono is 48000 × 0.020, so one frame is 20 ms of audio, 1920 bytes of s16le
// output from ffmpeg.
constexpr int kSamples = 960;
// At 20 ms a frame, 250 frames are 5 seconds buffered ahead; enqueue blocks the worker once the
// queue holds this many.
constexpr size_t kQueueFrames = 250;
constexpr uint32_t kNoTimer = BWP_INVALID_TIMER;
// Both paths are relative, so they resolve against the host process's working directory.
constexpr const char* kConfigPath = "plugins/Jukebird/music_plugin.cfg";
constexpr const char* kPlaylistPath = "plugins/Jukebird/youtube.txt";

using Frame = std::array<int16_t, kSamples>;

// Copied out whole under hostMutex, so callers use the table and context without holding the lock
// while calling into the host.
struct Host {
    const bwp_host_api* api = nullptr;
    bwp_context* ctx = nullptr;
};

// The thread of one track and the handle another thread needs to stop it promptly.
struct Worker {
    // Set once by requestStop and never cleared; each Worker serves a single track and is then
    // discarded.
    std::atomic<bool> stop{false};
    Wake wake;
    std::mutex childMutex;
    // The child's pid doubles as its process group id, so requestStop negates it to signal every
    // process in the group.
    pid_t childGroup = -1;  // set while a child runs and is not yet reaped
    std::thread thread;

    void requestStop();
};

// The single shared state; a thread taking two of its mutexes takes control first, then
// trackMutex, queueMutex or hostMutex.
struct State {
    std::mutex hostMutex;  // the stored table, context and timer id
    Host host;
    uint32_t timerId = kNoTimer;
    // Counts inits minus shutdowns; the init that raises it from 0 resets the state.
    int loaders = 0;

    std::atomic<uint16_t> channelId{0};
    std::atomic<uint16_t> announceChannel{0};
    std::atomic<int32_t> volume{80};
    std::atomic<bool> loop{true};

    std::mutex control;  // serialises commands, advancing and shutdown; owns `worker`
    std::unique_ptr<Worker> worker;

    std::mutex trackMutex;  // the playlist, the current index and title
    std::vector<std::string> playlist;
    int32_t currentIndex = -1;
    std::string currentTitle;

    std::atomic<bool> playing{false};
    // True whenever no worker is producing frames: set when a worker exits, by skip, and when a
    // thread cannot start. The tick advances only when this is true and the queue is empty.
    std::atomic<bool> trackEnded{true};
    std::atomic<bool> shuttingDown{false};

    std::mutex queueMutex;  // the frames and the send schedule
    std::condition_variable queueSpace;
    std::deque<Frame> queue;
    Pacer pacer;
};

// A function-local static, built on first use with thread-safe initialisation and shared by every
// loader in the process.
State& state() {
    static State s;
    return s;
}

Host storedHost() {
    State& s = state();
    std::lock_guard lock(s.hostMutex);
    return s.host;
}

void log(const char* level, const std::string& text) {
    const Host h = storedHost();
    // Needs the stored context as well as the table; before the first init, or with no table
    // stored, the message is dropped.
    if (h.api != nullptr && h.ctx != nullptr) h.api->log_message(h.ctx, level, text.c_str());
}

// Answers through the caller's context, not the stored one, so the reply goes out on the loader
// that received the command.
void reply(bwp_context* ctx, uint16_t channel, const std::string& text) {
    const Host h = storedHost();
    if (h.api != nullptr) h.api->send_channel_message(ctx, channel, text.c_str());
}

void announce(const std::string& text) {
    State& s = state();
    const uint16_t announceTo = s.announceChannel.load();
    // announce_channel when configured, else the music channel; with both 0 nothing is sent.
    const uint16_t channel = announceTo != 0 ? announceTo : s.channelId.load();
    const Host h = storedHost();
    if (channel != 0 && h.api != nullptr && h.ctx != nullptr) h.api->send_channel_message(h.ctx, channel, text.c_str());
}

// Reads the whole file as raw bytes; nullopt only when it cannot be opened, so an empty file gives
// an empty string.
std::optional<std::string> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The flag is stored before the wake is raised and the group signalled, so a worker woken by
// either already sees stop. The SIGTERM also ends a yt-dlp or ffmpeg that is not producing output.
void Worker::requestStop() {
    stop.store(true);
    wake.raise();
    {
        std::lock_guard lock(childMutex);
        // childGroup is positive only between RunningChild's constructor and the start of its
        // destructor.
        if (childGroup > 0) ::kill(-childGroup, SIGTERM);
    }
    State& s = state();
    { std::lock_guard lock(s.queueMutex); }  // a worker between its check and its wait sees the flag
    s.queueSpace.notify_all();
}

// ---- the worker of one track -------------------------------------------------------------

// Runs a child while it is registered for requestStop; every exit path reaps it.
class RunningChild {
public:
    // Registers the child's group for requestStop. A stop that lands before registration is still
    // seen through worker.stop and the raised wake.
    RunningChild(Worker& w, ChildProcess child) : worker_(w), child_(std::move(child)) {
        std::lock_guard lock(worker_.childMutex);
        worker_.childGroup = child_.pid();
    }
    ~RunningChild() {
        {
            std::lock_guard lock(worker_.childMutex);
            worker_.childGroup = -1;  // before the reap: requestStop never signals a recycled pid
        }
        // Closing the pipe first means a child still writing gets an error rather than blocking on
        // a full pipe while the reap waits.
        child_.closeOutput();
        // After a stop, terminate sends SIGTERM, then SIGKILL after kGrace (250 ms); otherwise
        // finish waits for a normal exit.
        if (worker_.stop.load()) {
            child_.terminate();
        } else {
            child_.finish(worker_.wake);
        }
    }
    ChildProcess& operator*() { return child_; }

private:
    Worker& worker_;
    ChildProcess child_;
};

// The first trimmed output line of yt-dlp with these arguments; empty when it yields none.
std::string ytDlpLine(Worker& w, std::vector<std::string> args, size_t maxBytes) {
    args.insert(args.begin(), "yt-dlp");
    auto child = ChildProcess::spawn(args, true);
    if (!child) return {};
    RunningChild running(w, std::move(*child));
    const auto line = (*running).readLine(maxBytes, w.wake);
    return line ? std::string(trim(*line)) : std::string();
}

// Truncates toward zero: at volume 80 a sample of -1001 becomes -800.8, stored as -800. The clamp
// keeps the product inside the int16 range.
void scale(Frame& frame, int32_t volume) {
    const float factor = static_cast<float>(volume) / 100.0f;
    for (int16_t& sample : frame) {
        float v = static_cast<float>(sample) * factor;
        v = v < -32768.0f ? -32768.0f : (v > 32767.0f ? 32767.0f : v);
        sample = static_cast<int16_t>(v);
    }
}

// Returns false on stop or shutdown even when there is room, so a stopped worker never queues
// another frame. It is woken by the tick's notify_one after each pop and by requestStop's
// notify_all.
bool enqueue(Worker& w, const Frame& frame) {
    State& s = state();
    std::unique_lock lock(s.queueMutex);
    s.queueSpace.wait(lock, [&] { return s.queue.size() < kQueueFrames || w.stop.load() || s.shuttingDown.load(); });
    if (w.stop.load() || s.shuttingDown.load()) return false;
    s.queue.push_back(frame);
    return true;
}

// ffmpeg writes raw signed 16-bit little-endian, 48 kHz, one channel, to its standard output; its
// stderr is kept because spawn gets false.
void decode(Worker& w, const std::string& mediaUrl) {
    State& s = state();
    auto child = ChildProcess::spawn(
        {"ffmpeg", "-y", "-loglevel", "quiet", "-reconnect", "1", "-reconnect_streamed", "1", "-reconnect_delay_max",
         "3", "-i", mediaUrl, "-f", "s16le", "-ar", "48000", "-ac", "1", "-"},
        false);
    if (!child) {
        log("ERROR", "[MusicBot] ffmpeg failed to start");
        return;
    }
    RunningChild running(w, std::move(*child));
    Frame frame;
    while (!w.stop.load() && !s.shuttingDown.load()) {
        const ssize_t got = (*running).readFull(frame.data(), sizeof frame, w.wake);
        // 0 is the end of output, -1 a raised wake; in both cases the decode ends.
        if (got <= 0) break;
        // Only the last read can come up short; a final read of 1000 bytes leaves 920 bytes, 460
        // samples, of silence.
        std::fill(reinterpret_cast<char*>(frame.data()) + got, reinterpret_cast<char*>(frame.data()) + sizeof frame, 0);
        // 100 is the identity, so scaling is skipped at full volume.
        if (const int32_t volume = s.volume.load(); volume != 100) scale(frame, volume);
        if (w.stop.load() || !enqueue(w, frame)) break;
    }
}

// Two yt-dlp runs, media URL and then title, capped at 4095 and 511 bytes. After each, a stop is
// checked first: a stopped child yields an empty line that must not be logged as a resolve
// failure.
void playTrack(Worker& w, const std::string& url) {
    State& s = state();
    // "--": a playlist line that starts with "-" is a URL, never an option.
    const std::string mediaUrl = ytDlpLine(w, {"--get-url", "-f", "bestaudio/best", "--no-playlist", "--", url}, 4095);
    if (w.stop.load()) return;
    if (mediaUrl.empty()) {
        log("WARN", "[MusicBot] Could not resolve: " + url);
        return;
    }
    std::string title = ytDlpLine(w, {"--get-title", "--no-playlist", "--", url}, 511);
    if (w.stop.load()) return;
    // Without a title, the page URL itself is shown.
    if (title.empty()) title = url;
    {
        std::lock_guard lock(s.trackMutex);
        s.currentTitle = title;
    }
    // Truncated to 599 bytes on a UTF-8 sequence boundary.
    announce(truncateUtf8("\xF0\x9F\x8E\xB5 Now playing: **" + title + "**", 599));
    decode(w, mediaUrl);
}

// Takes the URL by value, so the thread owns its copy. trackEnded is set on every exit: a finished
// decode, a failure, a stop or an exception.
void workerMain(Worker* w, std::string url) {
    try {
        playTrack(*w, url);
    } catch (...) {
        // Out of memory or threads: the track ends, the tick moves on.
    }
    state().trackEnded.store(true);
}

// ---- transitions, all under State::control -----------------------------------------------

void stopWorker() {
    State& s = state();
    if (s.worker) {
        s.worker->requestStop();
        // The join returns only after the worker's RunningChild destructors have reaped its
        // children.
        if (s.worker->thread.joinable()) s.worker->thread.join();
        s.worker.reset();
    }
    // Frames of the old track are dropped, and the pacer restarts with the next track's first
    // frame.
    std::lock_guard lock(s.queueMutex);
    s.queue.clear();
    s.pacer.reset();
}

// startTrack and advance call each other.
void advance();

// An index outside the playlist, for example after a reload shrank it, falls back to advance.
// advance then always picks an index in range, so the recursion goes one level at most.
void startTrack(int32_t index) {
    State& s = state();
    std::string url;
    {
        std::lock_guard lock(s.trackMutex);
        if (index < 0 || static_cast<size_t>(index) >= s.playlist.size())
            index = -1;
        else
            url = s.playlist[static_cast<size_t>(index)];
    }
    if (index < 0) {
        advance();
        return;
    }
    // Must run before trackEnded is stored false: the old worker sets it true as it exits, which
    // would otherwise make the tick skip the new track at once.
    stopWorker();
    {
        std::lock_guard lock(s.trackMutex);
        s.currentIndex = index;
    }
    s.trackEnded.store(false);
    auto worker = std::make_unique<Worker>();
    try {
        // If the thread cannot be created, the Worker is freed here and trackEnded returns to
        // true, so the next tick with an empty queue moves past this track.
        worker->thread = std::thread(workerMain, worker.get(), std::move(url));
        s.worker = std::move(worker);
    } catch (...) {
        s.trackEnded.store(true);
    }
}

// For example, with 3 tracks and index 2: 3 < 3 fails, so looping restarts at 0, otherwise
// playback ends. With index -1 it starts at 0. The widening keeps index + 1 from overflowing.
void advance() {
    State& s = state();
    size_t size = 0;
    int32_t index = -1;
    {
        std::lock_guard lock(s.trackMutex);
        size = s.playlist.size();
        index = s.currentIndex;
    }
    if (size == 0) {
        s.playing.store(false);
        announce("\xF0\x9F\x8E\xB5 Queue finished. Add more URLs to youtube.txt and use !music reload.");
    } else if (static_cast<int64_t>(index) + 1 < static_cast<int64_t>(size)) {
        startTrack(index + 1);
    } else if (s.loop.load()) {
        startTrack(0);
    } else {
        s.playing.store(false);
        announce("\xF0\x9F\x8E\xB5 Playlist finished.");
    }
}

// A missing file leaves an empty playlist. currentIndex is not touched; callers clear it with
// forgetTrack.
size_t loadPlaylist() {
    State& s = state();
    std::vector<std::string> urls;
    if (const auto text = readFile(kPlaylistPath)) {
        urls = parsePlaylist(*text);
        log("INFO", "[MusicBot] Loaded " + std::to_string(urls.size()) + " tracks");
    } else {
        log("WARN", "[MusicBot] youtube.txt not found");
    }
    std::lock_guard lock(s.trackMutex);
    s.playlist = std::move(urls);
    return s.playlist.size();
}

void forgetTrack() {
    State& s = state();
    std::lock_guard lock(s.trackMutex);
    s.currentIndex = -1;
    s.currentTitle.clear();
}

// ---- the tick ------------------------------------------------------------------------------

int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Every loader's 20 ms timer runs this, but all share one queue and pacer, so together they send
// one frame per 20 ms. A late timer sends up to kMaxPerTick due frames to catch up.
void tick(bwp_context* ctx, uint64_t) {
    State& s = state();
    const uint16_t channel = s.channelId.load();
    if (!s.playing.load() || channel == 0) return;
    const Host h = storedHost();
    const int64_t now = monotonicNs();
    int sent = 0;
    bool drained = false;
    while (sent < Pacer::kMaxPerTick) {
        Frame frame;
        {
            std::lock_guard lock(s.queueMutex);
            if (s.queue.empty()) {
                drained = true;
                break;
            }
            if (!s.pacer.due(now)) break;
            // The frame is copied out under the lock; the lock is dropped before send_voice, so
            // the host call never holds up the worker.
            frame = s.queue.front();
            s.queue.pop_front();
            s.pacer.sent();
        }
        // Frees one slot for a worker waiting in enqueue.
        s.queueSpace.notify_one();
        if (h.api != nullptr) h.api->send_voice(ctx, channel, frame.data(), kSamples);
        ++sent;
    }
    // Only an empty queue ends a track: a tick that found the next frame not yet due (two
    // loaders share the schedule) must not cut off the end of the track.
    if (sent > 0 || !drained || !s.trackEnded.load()) return;
    // A busy control means a command is running; the next tick, 20 ms later, retries. The checks
    // are repeated under control because a command may have run since the unlocked ones.
    std::unique_lock lock(s.control, std::try_to_lock);
    if (!lock.owns_lock() || !s.playing.load() || !s.trackEnded.load()) return;
    {
        std::lock_guard queueLock(s.queueMutex);
        if (!s.queue.empty()) return;
        s.pacer.reset();
    }
    advance();
}

// ---- commands ------------------------------------------------------------------------------

void command(bwp_context* ctx, uint16_t from, const std::string& sub) {
    State& s = state();
    std::lock_guard lock(s.control);
    if (sub == "play") {
        if (s.channelId.load() == 0) return reply(ctx, from, "\xE2\x9D\x8C Set channel_id in music_plugin.cfg first.");
        if (s.playing.load()) return reply(ctx, from, "\xE2\x96\xB6 Already playing.");
        int32_t index = -1;
        {
            std::lock_guard track(s.trackMutex);
            // Resumes at the current index; after stop or reload it was cleared to -1, so playback
            // starts from the first track.
            if (!s.playlist.empty()) index = s.currentIndex < 0 ? 0 : s.currentIndex;
        }
        if (index < 0) {
            return reply(ctx, from, "\xE2\x9D\x8C Playlist is empty. Add URLs to youtube.txt and use !music reload.");
        }
        s.playing.store(true);
        startTrack(index);
    } else if (sub == "stop") {
        s.playing.store(false);
        stopWorker();
        forgetTrack();
        announce("\xE2\x8F\xB9 Music stopped.");
    } else if (sub == "skip") {
        if (!s.playing.load()) return reply(ctx, from, "\xE2\x9D\x8C Nothing is playing.");
        announce("\xE2\x8F\xAD Skipping...");
        stopWorker();
        s.trackEnded.store(true);
    } else if (sub == "queue") {
        std::string listing;
        {
            std::lock_guard track(s.trackMutex);
            listing = playlistListing(s.playlist, s.currentIndex);
        }
        reply(ctx, from, listing);
    } else if (sub == "np") {
        std::string title;
        {
            std::lock_guard track(s.trackMutex);
            title = s.currentTitle;
        }
        if (!s.playing.load() || title.empty()) return reply(ctx, from, "\xE2\x84\xB9 Nothing is currently playing.");
        reply(ctx, from, "\xF0\x9F\x8E\xB5 Now playing: **" + title + "**");
    } else if (sub.size() > 6 && sub.starts_with("volume ")) {
        const auto volume = parseVolume(std::string_view(sub).substr(7));
        if (!volume) return reply(ctx, from, "\xE2\x9D\x8C Usage: !music volume <0-100>");
        // Applies to frames decoded from now on; up to 5 seconds already queued keep the old
        // volume.
        s.volume.store(*volume);
        reply(ctx, from, "\xF0\x9F\x94\x8A Volume set to " + std::to_string(*volume) + "%");
    } else if (sub == "reload") {
        // Reload ends playback: playing is cleared, so the user must send play again.
        if (s.playing.load()) {
            s.playing.store(false);
            stopWorker();
        }
        const size_t count = loadPlaylist();
        forgetTrack();
        reply(ctx, from,
              "\xF0\x9F\x94\x84 Playlist reloaded: " + std::to_string(count) + " tracks. Use !music play to start.");
    } else {
        reply(ctx, from,
              "\xF0\x9F\x8E\xB5 Music commands: play \xC2\xB7 stop \xC2\xB7 skip \xC2\xB7 queue \xC2\xB7 np \xC2\xB7 "
              "volume <0-100> \xC2\xB7 reload");
    }
}

bool mayControl(bwp_context* ctx, uint32_t sender) {
    const Host h = storedHost();
    bwp_client_info info{};
    // A sender the host cannot name (gone already, or no client at all) controls nothing.
    if (h.api == nullptr || h.api->get_client_info(ctx, sender, &info) != BWP_OK) return false;
    const std::string_view role = info.role != nullptr ? info.role : "";
    // An exact, case-sensitive match; a null role becomes empty and is refused.
    return role == "admin" || role == "owner" || role == "moderator";
}

// A module reloaded in the same process starts from scratch.
void resetForFirstLoader() {
    // Only settings, flags and the playlist are reset; the worker and queue are as the last
    // shutdown's stopWorker left them.
    State& s = state();
    s.channelId = 0;
    s.announceChannel = 0;
    s.volume = 80;
    s.loop = true;
    s.playing = false;
    s.trackEnded = true;
    s.shuttingDown = false;
    std::lock_guard track(s.trackMutex);
    s.playlist.clear();
    s.currentIndex = -1;
    s.currentTitle.clear();
}

// kInfo has static storage duration, so the pointer bwp_plugin_info returns stays valid while the
// module stays loaded.
const bwp_info kInfo = {"Jukebird", "1.0.0", "Brimwell",
                        "Streams YouTube audio into a voice channel via yt-dlp + ffmpeg"};

}  // namespace
}  // namespace Jukebird

using namespace Jukebird;

extern "C" {

BWP_EXPORT const bwp_info* bwp_plugin_info(void) { return &kInfo; }

BWP_EXPORT int32_t bwp_plugin_init(bwp_context* ctx, const bwp_host_api* api) {
    try {
        State& s = state();
        std::lock_guard control(s.control);
        bool first = false;
        {
            std::lock_guard lock(s.hostMutex);
            // Counted under hostMutex, the mutex that also guards the count's decrement in
            // shutdown.
            first = s.loaders++ == 0;
        }
        if (first) resetForFirstLoader();
        {
            std::lock_guard lock(s.hostMutex);
            // Each init overwrites the stored host, so log and announce go through the most recent
            // loader.
            s.host = {api, ctx};
        }
        // Starts from the current values, so a later loader whose file lacks a key, or has no
        // file, keeps what an earlier loader set.
        Settings current{s.channelId.load(), s.announceChannel.load(), s.volume.load(), s.loop.load()};
        if (const auto text = readFile(kConfigPath)) {
            ParsedSettings parsed = parseSettings(*text, current);
            for (const std::string& warning : parsed.warnings) log("WARN", warning);
            current = parsed.settings;
        }
        s.channelId = current.channelId;
        s.announceChannel = current.announceChannel;
        s.volume = current.volume;
        s.loop = current.loop;
        const size_t tracks = loadPlaylist();
        if (current.channelId == 0) {
            log("WARN",
                "[MusicBot] channel_id not set in music_plugin.cfg \xE2\x80\x94 commands will work but playback needs "
                "a "
                "channel.");
        } else {
            log("INFO", truncateUtf8("[MusicBot] Ready. Music channel: " + std::to_string(current.channelId) + ", " +
                                         std::to_string(tracks) + " tracks loaded.",
                                     127));
        }
        // timerId keeps only the latest loader's timer id.
        const uint32_t timer = api->set_interval(ctx, 20, tick, 0);
        std::lock_guard lock(s.hostMutex);
        s.timerId = timer;
        return 0;
    } catch (...) {
        return 1;
    }
}

BWP_EXPORT int32_t bwp_plugin_shutdown(bwp_context*) {
    try {
        State& s = state();
        // Set before control is taken, so the tick stops sending at once and the worker's decode
        // loop and enqueue give up as soon as stopWorker wakes them.
        s.shuttingDown = true;
        s.playing = false;
        Host h;
        uint32_t timer = kNoTimer;
        {
            std::lock_guard lock(s.hostMutex);
            h = s.host;
            // The exchange leaves kNoTimer behind, so the same timer is never cancelled twice.
            timer = std::exchange(s.timerId, kNoTimer);
        }
        if (timer != kNoTimer && h.api != nullptr) h.api->cancel_timer(h.ctx, timer);
        // Taken after the timer is cancelled; it waits for a running command, then stopWorker
        // joins the worker.
        std::lock_guard control(s.control);
        stopWorker();
        log("INFO", "[MusicBot] Shutdown complete.");
        std::lock_guard lock(s.hostMutex);
        --s.loaders;
    } catch (...) {}
    return 0;
}

BWP_EXPORT void bwp_on_chat_message(bwp_context* ctx, const bwp_chat_event* event) {
    try {
        if (event == nullptr || event->text == nullptr) return;
        // Text that is no music command is ignored silently, before any permission check.
        const auto sub = musicSubCommand(event->text);
        if (!sub) return;
        if (!mayControl(ctx, event->sender_id)) {
            reply(ctx, event->channel_id, "\xE2\x9D\x8C Only moderators and admins can control the music bot.");
            return;
        }
        command(ctx, event->channel_id, *sub);
    } catch (...) {}
}

}  // extern "C"
