/*
 * Loads plug-in shared libraries for one virtual server, hands each a context and a table of host
 * callbacks, and delivers chat events and timers to them. load() reads a library's metadata,
 * builds its record apart, splices it into plugins_ under pluginsMutex_ and only then calls init,
 * keeping the plug-in only if init returns 0. Every host callback runs through guarded so no
 * exception reaches plug-in code, and every call into a plug-in runs through callPlugin so none
 * unwinds into the host. CurrentLoader marks the thread during those calls so the timer callbacks
 * find this loader. A thread started in the constructor fires timers outside timerMutex_, and
 * shutdown joins it before each plug-in's shutdown hook runs and its library closes.
 */
#include "plugins/PluginLoader.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>

#include "base/Logger.h"
#include "base/Metrics.h"
#include "server/ClientSession.h"
#include "voice/UdpVoiceServer.h"
#include "vserver/Limits.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

namespace {

// The loader whose plug-in code this thread is running now, or null outside such a call; the timer
// callbacks find their loader only through it.
thread_local PluginLoader* tCurrentLoader = nullptr;

// Marks this thread as running plug-in code on behalf of `loader` for one call.
class CurrentLoader {
public:
    // Restores the previous value rather than null, so a nested marker leaves the outer one in
    // place.
    explicit CurrentLoader(PluginLoader* loader) : previous_(tCurrentLoader) { tCurrentLoader = loader; }
    ~CurrentLoader() { tCurrentLoader = previous_; }
    CurrentLoader(const CurrentLoader&) = delete;
    CurrentLoader& operator=(const CurrentLoader&) = delete;

private:
    PluginLoader* previous_;
};

constexpr int64_t kNanosPerMilli = 1'000'000;
// Ticks are spaced at least one millisecond apart, however many timers fall due.
constexpr int64_t kMinTickSpacing = kNanosPerMilli;  // at most one tick per millisecond

std::string boundedCopy(const char* text) {
    if (text == nullptr) return {};
    // Scans at most kMaxInfoText + 1 bytes, so an unterminated string is never read to its end;
    // the extra byte only tells that the text was too long.
    std::string copy(text, ::strnlen(text, PluginLoader::kMaxInfoText + 1));
    if (copy.size() > PluginLoader::kMaxInfoText) {
        // When cut, the end moves left past UTF-8 continuation bytes: if byte kMaxInfoText
        // continues a character, the cut lands on that character's lead byte, which is dropped
        // too, so no partial character remains.
        size_t end = PluginLoader::kMaxInfoText;
        while (end > 0 && (static_cast<unsigned char>(copy[end]) & 0xC0) == 0x80) --end;  // not mid-character
        copy.resize(end);
    }
    return copy;
}

std::string directoryOf(const std::string& path) {
    // Cuts at the last '/' or '\'; "a/b/x.so" gives "a/b", and a path with neither is returned
    // whole.
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(0, slash);
}

// ---- host callbacks: none lets an exception reach plug-in code ----

template <typename Result, typename Body>
Result guarded(Result failure, Body body) noexcept {
    // Each callback chooses its own failure value (BWP_REFUSED, 0, an empty string), returned
    // after any exception is logged.
    try {
        return body();
    } catch (const std::exception& e) {
        log(LogLevel::WARN, "PluginLoader: callback failed: {}", e.what());
    } catch (...) {
        log(LogLevel::WARN, "PluginLoader: callback failed");
    }
    return failure;
}

std::shared_ptr<VirtualServer> serverOf(const bwp_context* ctx) {
    // A context whose virtual server is gone gives null, which the callbacks using it answer with
    // BWP_INVALID or an empty result.
    return ctx != nullptr ? ctx->virtualServer.lock() : nullptr;
}

// True when text has at most kMaxWireString bytes; scans no further than one byte past that.
bool fitsString(const char* text) { return ::strnlen(text, kMaxWireString + 1) <= kMaxWireString; }

int32_t sendChannelMessage(bwp_context* ctx, uint16_t channelId, const char* text) {
    return guarded<int32_t>(BWP_REFUSED, [&]() -> int32_t {
        const auto vs = serverOf(ctx);
        if (!vs || text == nullptr) return BWP_INVALID;
        // At most kMaxWireString + 1 bytes are copied; any result other than Posted is reported as
        // BWP_REFUSED.
        const std::string message(text, ::strnlen(text, kMaxWireString + 1));
        const PostResult result = vs->postChannelMessage(ChatAuthor::plugin(ctx->name), channelId, message);
        return result == PostResult::Posted ? BWP_OK : BWP_REFUSED;
    });
}

int32_t sendDirectMessage(bwp_context* ctx, uint32_t clientId, const char* text) {
    return guarded<int32_t>(BWP_REFUSED, [&]() -> int32_t {
        const auto vs = serverOf(ctx);
        if (!vs || text == nullptr) return BWP_INVALID;
        if (!fitsString(text)) return BWP_REFUSED;
        vs->sendDirectMessage(0, clientId, text);
        return BWP_OK;
    });
}

// Fills the table's unused slots; answers BWP_OK and does nothing.
int32_t reserved(bwp_context*) { return BWP_OK; }

int32_t kickClient(bwp_context* ctx, uint32_t clientId, const char* reason) {
    return guarded<int32_t>(BWP_REFUSED, [&]() -> int32_t {
        const auto vs = serverOf(ctx);
        if (!vs) return BWP_INVALID;
        // A null reason is passed on as an empty string.
        vs->kick(clientId, 0, reason != nullptr ? reason : "");
        return BWP_OK;
    });
}

int32_t banClient(bwp_context* ctx, uint32_t clientId, const char* reason, int32_t durationSeconds) {
    return guarded<int32_t>(BWP_REFUSED, [&]() -> int32_t {
        const auto vs = serverOf(ctx);
        if (!vs) return BWP_INVALID;
        vs->ban(clientId, 0, reason != nullptr ? reason : "", static_cast<int64_t>(durationSeconds));
        return BWP_OK;
    });
}

int32_t moveClient(bwp_context* ctx, uint32_t clientId, uint16_t channelId) {
    return guarded<int32_t>(BWP_REFUSED, [&]() -> int32_t {
        const auto vs = serverOf(ctx);
        if (!vs) return BWP_INVALID;
        vs->joinChannel(clientId, channelId, "");
        return BWP_OK;
    });
}

// Matching is exact and case-sensitive; any unknown name also yields ROLE_MEMBER.
uint8_t roleFromName(std::string_view name) {
    if (name == "moderator") return ROLE_MODERATOR;
    if (name == "admin") return ROLE_ADMIN;
    if (name == "owner") return ROLE_OWNER;
    return ROLE_MEMBER;  // "guest" too: a plug-in cannot take a client below member
}

// Any type not listed here, voice included, is reported as "voice".
const char* channelTypeName(uint8_t type) {
    switch (static_cast<ChannelType>(type)) {
        case ChannelType::Text: return "text";
        case ChannelType::News: return "news";
        case ChannelType::Spacer: return "spacer";
        default: return "voice";
    }
}

int32_t setClientRole(bwp_context* ctx, uint32_t clientId, const char* role) {
    return guarded<int32_t>(BWP_REFUSED, [&]() -> int32_t {
        const auto vs = serverOf(ctx);
        if (!vs || role == nullptr) return BWP_INVALID;
        vs->setRole(clientId, 0, roleFromName(role));
        return BWP_OK;
    });
}

int32_t createChannel(bwp_context* ctx, uint16_t parentId, const char* name, uint16_t* newId) {
    return guarded<int32_t>(BWP_REFUSED, [&]() -> int32_t {
        const auto vs = serverOf(ctx);
        if (!vs || name == nullptr) return BWP_INVALID;
        // Zeroed first, so after a refusal or a thrown exception the plug-in reads 0, not what was
        // there before.
        if (newId != nullptr) *newId = 0;
        ChannelInfo channel;
        channel.parentId = parentId;
        channel.name = name;
        const uint16_t id = vs->createChannel(std::move(channel), 0);
        if (newId != nullptr) *newId = id;
        // An id of 0 is reported as BWP_REFUSED.
        return id != 0 ? BWP_OK : BWP_REFUSED;
    });
}

int32_t deleteChannel(bwp_context* ctx, uint16_t channelId) {
    return guarded<int32_t>(BWP_REFUSED, [&]() -> int32_t {
        const auto vs = serverOf(ctx);
        if (!vs) return BWP_INVALID;
        return vs->deleteChannel(channelId, 0) ? BWP_OK : BWP_REFUSED;
    });
}

int32_t renameChannel(bwp_context* ctx, uint16_t channelId, const char* name) {
    return guarded<int32_t>(BWP_REFUSED, [&]() -> int32_t {
        const auto vs = serverOf(ctx);
        if (!vs || name == nullptr) return BWP_INVALID;
        // Reads the channel, changes only its name and writes the whole record back, so the other
        // fields keep the values read here.
        auto channel = vs->channels().find(channelId);
        if (!channel) return BWP_NOT_FOUND;
        channel->name = name;
        return vs->updateChannel(*channel, 0) ? BWP_OK : BWP_REFUSED;
    });
}

// One buffer per returned string field and thread: valid until the same callback runs again here.
thread_local std::string tClientNickname;
thread_local std::string tChannelName;
thread_local std::string tChannelDescription;
thread_local std::string tServerName;

int32_t getClientInfo(bwp_context* ctx, uint32_t clientId, bwp_client_info* out) {
    return guarded<int32_t>(BWP_REFUSED, [&]() -> int32_t {
        const auto vs = serverOf(ctx);
        if (!vs || out == nullptr) return BWP_INVALID;
        const auto session = vs->findClient(clientId);
        if (!session) return BWP_NOT_FOUND;
        // The nickname is copied into the thread's buffer because the pointer handed out must
        // outlive info, which dies when the callback returns.
        const ClientInfo info = session->info();
        tClientNickname = info.nickname;
        *out = bwp_client_info{};
        out->client_id = info.clientId;
        out->channel_id = info.channelId;
        out->nickname = tClientNickname.c_str();
        out->role = roleName(info.role).data();  // a literal, NUL-terminated
        return BWP_OK;
    });
}

int32_t getChannelInfo(bwp_context* ctx, uint16_t channelId, bwp_channel_info* out) {
    return guarded<int32_t>(BWP_REFUSED, [&]() -> int32_t {
        const auto vs = serverOf(ctx);
        if (!vs || out == nullptr) return BWP_INVALID;
        const auto channel = vs->channels().find(channelId);
        if (!channel) return BWP_NOT_FOUND;
        const auto members = vs->channels().memberSnapshot(channelId);
        tChannelName = channel->name;
        tChannelDescription = channel->description;
        *out = bwp_channel_info{};
        out->channel_id = channel->id;
        out->parent_id = channel->parentId;
        out->name = tChannelName.c_str();
        out->description = tChannelDescription.c_str();
        out->type = channelTypeName(channel->channelType);
        out->max_users = channel->maxUsers;
        // user_count is 0 when no member snapshot exists.
        out->user_count = members ? static_cast<uint32_t>(members->size()) : 0;
        out->permanent = channel->isPermanent ? 1 : 0;
        return BWP_OK;
    });
}

int32_t listClients(bwp_context* ctx, uint32_t* ids, int32_t max) {
    return guarded<int32_t>(0, [&]() -> int32_t {
        const auto vs = serverOf(ctx);
        // Returns how many ids were taken, at most max; with ids null it counts without writing,
        // still capped at max, and a zero or negative max gives 0.
        if (!vs || max <= 0) return 0;
        int32_t taken = 0;
        for (const auto& session : vs->listClients()) {
            if (taken >= max) break;
            if (ids != nullptr) ids[taken] = session->clientId();
            ++taken;
        }
        return taken;
    });
}

const char* getServerName(bwp_context* ctx) {
    // Failure gives a static empty string; success gives the thread's buffer, overwritten by the
    // next call on this thread.
    return guarded<const char*>("", [&]() -> const char* {
        const auto vs = serverOf(ctx);
        if (!vs) return "";
        tServerName = vs->config().name;
        return tServerName.c_str();
    });
}

int32_t sendVoice(bwp_context* ctx, uint16_t channelId, const int16_t* pcm, int32_t samples) {
    return guarded<int32_t>(BWP_REFUSED, [&]() -> int32_t {
        // Needs no live virtual server, only the voice server and the id copied into the context
        // at load.
        if (ctx == nullptr || ctx->voice == nullptr || pcm == nullptr) return BWP_INVALID;
        ctx->voice->sendServerAudio(ctx->virtualServerId, channelId, pcm, samples);
        return BWP_OK;
    });
}

uint32_t setTimer(bwp_context* ctx, int32_t ms, bwp_timer_fn fn, uint64_t user, bool repeating) {
    return guarded<uint32_t>(BWP_INVALID_TIMER, [&]() -> uint32_t {
        // The loader is found through CurrentLoader, not ctx, so a timer can be set only while
        // this thread runs plug-in code for a loader (init, a chat event or a timer); called from
        // anywhere else, the plug-in's shutdown hook included, it returns BWP_INVALID_TIMER.
        PluginLoader* loader = PluginLoader::current();
        if (ctx == nullptr || loader == nullptr) return BWP_INVALID_TIMER;
        return loader->addTimer(ctx, ms, fn, user, repeating);
    });
}

uint32_t setTimeout(bwp_context* ctx, int32_t ms, bwp_timer_fn fn, uint64_t user) {
    return setTimer(ctx, ms, fn, user, false);
}

uint32_t setInterval(bwp_context* ctx, int32_t ms, bwp_timer_fn fn, uint64_t user) {
    return setTimer(ctx, ms, fn, user, true);
}

void cancelTimer(bwp_context* ctx, uint32_t id) {
    guarded<int>(0, [&] {
        // Like setTimer, works only inside plug-in code marked by CurrentLoader; elsewhere it does
        // nothing.
        if (PluginLoader* loader = PluginLoader::current(); ctx != nullptr && loader != nullptr)
            loader->cancelTimer(id);
        return 0;
    });
}

void logMessage(bwp_context* ctx, const char* level, const char* text) {
    guarded<int>(0, [&] {
        if (ctx == nullptr || text == nullptr) return 0;
        const std::string_view name = level != nullptr ? level : "";
        // Only the exact names ERROR and WARN map to those levels; anything else, a null level
        // included, logs at INFO.
        const LogLevel at = name == "ERROR" ? LogLevel::ERROR : name == "WARN" ? LogLevel::WARN : LogLevel::INFO;
        log(at, "[{}] {}", ctx->name, text);
        return 0;
    });
}

// Entries are matched by position alone, so each must sit in the slot bwp_host_api declares for
// it, with reserved filling the unused ones.
constexpr bwp_host_api kHostApi = {
    sendChannelMessage, sendDirectMessage, reserved,      kickClient,    banClient,     moveClient,
    reserved,           setClientRole,     createChannel, deleteChannel, renameChannel, getClientInfo,
    getChannelInfo,     listClients,       getServerName, sendVoice,     reserved,      reserved,
    setTimeout,         setInterval,       cancelTimer,   logMessage,
};

// Plug-in code is C, but a C++ plug-in might still throw: keep it from unwinding through us.
template <typename Call>
void callPlugin(const std::string& name, const char* what, Call call) noexcept {
    // Catches everything, logs the plug-in's name and entry point, and returns as if the call had
    // finished; variables the call would set keep their prior values.
    try {
        call();
    } catch (...) {
        log(LogLevel::ERROR, "PluginLoader: '{}' threw from {}", name, what);
    }
}

}  // namespace

PluginLoader::PluginLoader(std::weak_ptr<VirtualServer> virtualServer, UdpVoiceServer* voice, uint16_t virtualServerId)
    : virtualServer_(std::move(virtualServer)), voice_(voice), virtualServerId_(virtualServerId) {
    // The timer thread starts here, before any plug-in loads; shutdown joins it.
    timerThread_ = std::thread([this] { timerLoop(); });
}

// The same shutdown runs here, so a loader dropped without one still joins its thread and unloads
// its libraries.
PluginLoader::~PluginLoader() { shutdown(); }

PluginLoader* PluginLoader::current() { return tCurrentLoader; }

// Nanoseconds since the steady clock's epoch, the scale timerLoop converts back into a
// steady_clock time_point for its waits.
int64_t PluginLoader::monotonicNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void PluginLoader::loadDirectory(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code error;
    // A missing or unreadable directory sets error and ends the loop quietly, reaching the "no
    // plugins" line below.
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code typeError;
        // Keeps regular files with a name longer than ".so" alone that ends in ".so"; a failed
        // type check counts as not a regular file.
        if (name.size() > 3 && name.ends_with(".so") && it->is_regular_file(typeError)) names.push_back(name);
    }
    if (names.empty()) {
        log(LogLevel::INFO, "PluginLoader: no plugins in '{}'", directory);
        return;
    }
    // Sorted by byte order of file name, which is the order plug-ins load and later receive chat
    // events.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) load(directory + "/" + name);
}

bool PluginLoader::load(const std::string& path) {
    std::string error;
    DynamicLibrary library = DynamicLibrary::open(path, error);
    if (!library.loaded()) {
        log(LogLevel::WARN, "PluginLoader: failed to load '{}'", path);
        // The loader's error text goes to DEBUG only; the warning names just the path.
        log(LogLevel::DEBUG, "PluginLoader: {}", error);
        return false;
    }
    const auto info = reinterpret_cast<bwp_plugin_info_fn>(library.symbol(BWP_EXPORT_PLUGIN_INFO));
    const auto init = reinterpret_cast<bwp_plugin_init_fn>(library.symbol(BWP_EXPORT_PLUGIN_INIT));
    if (info == nullptr || init == nullptr) {
        log(LogLevel::WARN, "PluginLoader: '{}' missing entry points", path);
        return false;
    }
    const bwp_info* metadata = nullptr;
    // info runs without a CurrentLoader, so it cannot set timers; a throw leaves metadata null and
    // the library is refused.
    callPlugin(path, BWP_EXPORT_PLUGIN_INFO, [&] { metadata = info(); });
    if (metadata == nullptr) {
        log(LogLevel::WARN, "PluginLoader: '{}' returned null metadata", path);
        return false;
    }

    // Building the record in its own one-element list lets it be filled outside pluginsMutex_ and
    // then spliced in whole.
    std::list<LoadedPlugin> staged(1);
    LoadedPlugin& plugin = staged.front();
    plugin.name = boundedCopy(metadata->name);
    plugin.version = boundedCopy(metadata->version);
    plugin.author = boundedCopy(metadata->author);
    plugin.description = boundedCopy(metadata->description);
    plugin.path = path;
    plugin.context.virtualServer = virtualServer_;
    plugin.context.voice = voice_;
    plugin.context.virtualServerId = virtualServerId_;
    // The context keeps the bounded name, which logMessage and the timer failure lines print.
    plugin.context.name = plugin.name;
    plugin.context.directory = directoryOf(path);
    // Each plug-in gets its own copy of the callback table, whose address is passed to init.
    plugin.api = kHostApi;
    plugin.shutdown = reinterpret_cast<bwp_plugin_shutdown_fn>(library.symbol(BWP_EXPORT_PLUGIN_SHUTDOWN));
    plugin.onChatMessage = reinterpret_cast<bwp_on_chat_message_fn>(library.symbol(BWP_EXPORT_ON_CHAT_MESSAGE));
    plugin.onUserConnected = library.symbol(BWP_EXPORT_ON_USER_CONNECTED);
    plugin.onUserDisconnected = library.symbol(BWP_EXPORT_ON_USER_DISCONNECTED);
    plugin.onUserJoinChannel = library.symbol(BWP_EXPORT_ON_USER_JOIN_CHANNEL);
    plugin.onUserLeaveChannel = library.symbol(BWP_EXPORT_ON_USER_LEAVE_CHANNEL);
    plugin.onVoiceFrame = library.symbol(BWP_EXPORT_ON_VOICE_FRAME);
    plugin.onChannelCreated = library.symbol(BWP_EXPORT_ON_CHANNEL_CREATED);
    plugin.onChannelDeleted = library.symbol(BWP_EXPORT_ON_CHANNEL_DELETED);
    // The library moves into the record last, after every symbol has been read from it.
    plugin.library = std::move(library);

    std::list<LoadedPlugin>::iterator record;
    {
        std::lock_guard lock(pluginsMutex_);
        plugins_.splice(plugins_.end(), staged);  // the record keeps its address
        record = std::prev(plugins_.end());
    }
    // -1 stands if init throws, so a throwing plug-in is unloaded like one that fails.
    int32_t result = -1;
    {
        // Marking the thread lets init set timers; settleTimersOf then keeps or cancels them by
        // init's result.
        CurrentLoader current(this);
        callPlugin(record->name, BWP_EXPORT_PLUGIN_INIT, [&] { result = init(&record->context, &record->api); });
    }
    if (result != 0) {
        log(LogLevel::WARN, "PluginLoader: '{}' init returned {}", record->name, result);
        // Timers set during the failed init are marked done before the record leaves plugins_.
        settleTimersOf(&record->context, false);
        std::lock_guard lock(pluginsMutex_);
        staged.splice(staged.end(), plugins_, record);
        // `staged` unloads the library as it goes, after no chat event can reach it any more.
        return false;
    }
    settleTimersOf(&record->context, true);
    log(LogLevel::INFO, "PluginLoader: loaded '{}' v{} by {}", record->name, record->version, record->author);
    return true;
}

void PluginLoader::dispatchChatMessage(const ChatEvent& event) {
    // The event's strings are lent by pointer and stay valid only for this call.
    bwp_chat_event record{};
    record.message_id = event.messageId;
    record.sender_id = event.senderId;
    record.channel_id = event.channelId;
    record.sender_name = event.senderName.c_str();
    record.text = event.text.c_str();

    // Handlers run with pluginsMutex_ held, so load's splices, listPlugins and shutdown wait until
    // every handler has returned.
    std::lock_guard lock(pluginsMutex_);
    for (LoadedPlugin& plugin : plugins_) {
        if (plugin.onChatMessage == nullptr) continue;
        // Set per plug-in call, so a handler may set timers.
        CurrentLoader current(this);
        callPlugin(plugin.name, BWP_EXPORT_ON_CHAT_MESSAGE, [&] { plugin.onChatMessage(&plugin.context, &record); });
    }
}

std::vector<PluginListEntry> PluginLoader::listPlugins() const {
    std::lock_guard lock(pluginsMutex_);
    std::vector<PluginListEntry> list;
    list.reserve(plugins_.size());
    for (const LoadedPlugin& plugin : plugins_) {
        list.push_back({plugin.name, plugin.version, plugin.author, plugin.description, true});
    }
    return list;
}

void PluginLoader::shutdown() {
    // exchange lets the stop signal happen once; a second call, as the destructor makes, finds
    // running_ false and only repeats the join and the clears of now-empty lists.
    if (running_.exchange(false)) {
        {
            std::lock_guard lock(timerMutex_);  // so the timer thread cannot miss the wake-up
        }
        timerAdded_.notify_all();
    }
    // Joined before any plug-in shuts down, so no timer callback can run into a closed library.
    if (timerThread_.joinable()) timerThread_.join();
    {
        std::lock_guard lock(pluginsMutex_);
        for (LoadedPlugin& plugin : plugins_) {
            if (plugin.shutdown != nullptr) {
                callPlugin(plugin.name, BWP_EXPORT_PLUGIN_SHUTDOWN, [&] { plugin.shutdown(&plugin.context); });
            }
            // Each library closes right after its own shutdown hook, in load order.
            plugin.library.close();
        }
        plugins_.clear();
    }
    // Timers go last, after every context they point into has been destroyed.
    std::lock_guard lock(timerMutex_);
    timers_.clear();
}

uint32_t PluginLoader::addTimer(bwp_context* context, int32_t milliseconds, bwp_timer_fn fn, uint64_t user,
                                bool repeating) {
    const uint32_t id = nextTimerId_.fetch_add(1);
    // Due time is absolute on the monotonic clock: 20 ms set at t falls due at t + 20,000,000 ns.
    const int64_t due = monotonicNanos() + static_cast<int64_t>(milliseconds) * kNanosPerMilli;
    {
        std::lock_guard lock(timerMutex_);
        PluginTimer& timer = timers_.emplace_back();
        timer.id = id;
        timer.repeating = repeating;
        timer.intervalMs = milliseconds;
        timer.fn = fn;
        timer.user = user;
        timer.context = context;
        timer.due = due;
    }
    // Wakes the timer thread so it recomputes its wait when this timer is earlier than the one it
    // sleeps for.
    timerAdded_.notify_one();
    return id;
}

void PluginLoader::cancelTimer(uint32_t id) {
    std::lock_guard lock(timerMutex_);
    const auto it = std::find_if(timers_.begin(), timers_.end(), [&](const PluginTimer& t) { return t.id == id; });
    // Cancelling only flags the timer; the timer thread erases it after its next tick, and an
    // unknown id changes nothing.
    if (it != timers_.end()) it->done.store(true);
}

void PluginLoader::settleTimersOf(bwp_context* context, bool keep) {
    {
        std::lock_guard lock(timerMutex_);
        // Written under timerMutex_, the lock the timer loop holds while it chooses timers.
        context->timersEnabled = keep;
        for (PluginTimer& timer : timers_) {
            if (timer.context == context && !keep) timer.done.store(true);
        }
    }
    // Wakes the timer thread to reconsider the timers just kept or dropped.
    timerAdded_.notify_one();
}

// Sleeps until the earliest due timer (never sooner than a millisecond after the last tick),
// or until a timer is added; an idle loader never wakes. The waits are absolute deadlines on
// the monotonic clock (the condition variable's clock wait), which a timer added meanwhile
// can still cut short.
void PluginLoader::timerLoop() {
    // The kernel may otherwise defer this thread's wake-ups by up to 50 µs to batch them with
    // others; a music frame every 20 ms is worth the extra interrupt.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    ::pthread_setname_np(::pthread_self(), "plugin-timers");
    // Starts far in the past, halved so adding kMinTickSpacing cannot overflow, so spacing never
    // holds back the first tick.
    int64_t lastTick = std::numeric_limits<int64_t>::min() / 2;
    std::vector<PluginTimer*> due;
    for (;;) {
        int64_t tickTime = 0;
        {
            std::unique_lock lock(timerMutex_);
            for (;;) {
                // Checked on every wake, so shutdown's notify ends the loop here.
                if (!running_.load()) return;
                int64_t earliest = std::numeric_limits<int64_t>::max();
                for (const PluginTimer& timer : timers_) {
                    if (runnable(timer)) earliest = std::min(earliest, timer.due);
                }
                // With no runnable timer the wait has no deadline; addTimer, settleTimersOf or
                // shutdown ends it.
                if (earliest == std::numeric_limits<int64_t>::max()) {
                    timerAdded_.wait(lock);
                    continue;
                }
                // Example: last tick at 100 ms and earliest due at 100.3 ms gives a wake at 101
                // ms, the spacing floor.
                const int64_t wakeAt = std::max(earliest, lastTick + kMinTickSpacing);
                if (monotonicNanos() >= wakeAt) break;
                // Any wake, timed, notified or spurious, goes back round to recompute the earliest
                // due time.
                timerAdded_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(wakeAt)));
            }
            tickTime = monotonicNanos();
            due.clear();
            for (PluginTimer& timer : timers_) {
                // These pointers stay valid after the lock drops: timers_ is a list whose elements
                // only this thread erases (shutdown after joining it), and addTimer's appends move
                // nothing.
                if (runnable(timer) && timer.due <= tickTime) due.push_back(&timer);
            }
        }
        // lastTick is when the tick was chosen, not when its callbacks end, so a slow callback
        // does not push the next tick's floor further out.
        lastTick = tickTime;
        runTimers(tickTime, due);
        std::lock_guard lock(timerMutex_);
        // Done timers (one-shots that ran, cancelled ones, those of a failed init) are erased here
        // under the lock.
        timers_.remove_if([](const PluginTimer& timer) { return timer.done.load(); });
    }
}

void PluginLoader::runTimers(int64_t tickTime, const std::vector<PluginTimer*>& due) {
    for (PluginTimer* timer : due) {
        // A timer flagged done after being collected, even by an earlier callback in this same
        // tick, is skipped.
        if (!timer->done.load() && timer->fn != nullptr) {
            // Measured just before each call, so lateness includes time spent on earlier timers in
            // the same tick.
            metrics().pluginTimerLateness.observe(monotonicNanos() - timer->due);
            CurrentLoader current(this);
            callPlugin(timer->context->name, "a timer", [&] { timer->fn(timer->context, timer->user); });
        }
        if (timer->repeating && !timer->done.load()) {
            // Re-armed from the tick time, not the old due time: a 20 ms interval ticked at 100.4
            // ms next falls due at 120.4 ms, so a late tick shifts later ones rather than being
            // made up.
            timer->due = tickTime + static_cast<int64_t>(timer->intervalMs) * kNanosPerMilli;
        } else {
            // A one-shot, a timer with no function, or one cancelled during its own callback, is
            // left done for removal.
            timer->done.store(true);
        }
    }
}

}  // namespace Brimwell
