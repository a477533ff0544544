// Voice datagrams from known and unknown endpoints into the relay's receive thread, on a
// stand-in socket: every send and every delivery to a browser is checked against the rules,
// worked out here on their own. A datagram goes out only when its claimed client is in the
// named virtual server, came from that client's address (and its recorded port, or after the
// hold), is within the client's budget and is a member of the named channel; it then goes,
// unchanged, to exactly the channel's other members that have an endpoint or a sink.
//
// The world: two virtual servers with the fixture's channels and members, two more UDP
// clients in Talk (one behind the address of another), a browser in Talk on each, and a
// client of the second virtual server behind the first one's address.
//
// Input: records of [u8 op][fields]; op % 6:
//   0 datagram: [u8 source][u8 port][u8 client][u8 vs][u8 channel][u8 flags][u16 length][bytes]
//     into the batch the relay takes next. The selectors pick from tables, or leave the bytes
//     as sent; flags bit 0 fixes the header's payload length. More than kBufferSize bytes
//     arrive cut short.
//   1 the relay takes the batch.
//   2 [u16 ms] the clock moves on.
//   3 browser voice: [u8 browser][u8 client][u8 vs][u8 channel][u8 flags][u16 length][bytes].
//   4 [u8 client][u8 channel] a client moves.
//   5 [u8 client] a client leaves, as the server lets one go.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "access/PrivilegeKeyManager.h"
#include "db/SqliteDatabase.h"
#include "server/ClientSession.h"
#include "server/Server.h"
#include "support/FuzzSupport.h"
#include "voice/UdpVoiceServer.h"
#include "vserver/VirtualServer.h"

using namespace Brimwell;

namespace {

constexpr uint32_t kPerSecond = 20;
constexpr uint32_t kBurst = 4;
constexpr int64_t kStart = 1'000'000'000'000;

std::atomic<int64_t> clockNow{kStart};
int64_t fakeClock() { return clockNow.load(); }

uint32_t addressOf(const std::string& text) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) Fuzz::finding("fixture address", text);
    return ntohl(parsed.s_addr);
}

// What reached a recipient: a UDP endpoint (address, port) or a browser's sink (its client id).
struct Delivery {
    size_t datagram;
    bool sink;
    uint32_t address;  // the sink's client id for a sink
    uint16_t port;
    bool operator<(const Delivery& o) const {
        return std::tie(datagram, sink, address, port) < std::tie(o.datagram, o.sink, o.address, o.port);
    }
    bool operator==(const Delivery&) const = default;
};

struct Datagram {
    std::vector<uint8_t> bytes;
    sockaddr_in from{};
};

// Everything the relay sends or delivers, by the datagram it carries (known by its buffer).
class Recorder {
public:
    void expect(const uint8_t* buffer, size_t datagram, std::span<const uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        origins_[buffer] = {datagram, std::vector<uint8_t>(bytes.begin(), bytes.end())};
    }
    void forgetOrigins() {
        std::lock_guard lock(mutex_);
        origins_.clear();
    }
    void record(const uint8_t* buffer, size_t length, bool sink, uint32_t address, uint16_t port) {
        std::lock_guard lock(mutex_);
        const auto it = origins_.find(buffer);
        if (it == origins_.end()) Fuzz::finding("the relay sent bytes that are no received datagram");
        const auto& original = it->second.second;
        if (length != original.size() || std::memcmp(buffer, original.data(), length) != 0)
            Fuzz::finding("a relayed datagram differs from the one received");
        deliveries_.push_back({it->second.first, sink, address, port});
    }
    std::vector<Delivery> take() {
        std::lock_guard lock(mutex_);
        std::vector<Delivery> out;
        out.swap(deliveries_);
        return out;
    }

private:
    std::mutex mutex_;
    std::map<const uint8_t*, std::pair<size_t, std::vector<uint8_t>>> origins_;
    std::vector<Delivery> deliveries_;
};

// The stand-in socket: hands the relay one batch at a time and waits until it asks for more
// (it has flushed every send of the batch by then).
class FakeSocket final : public DatagramSocket {
public:
    explicit FakeSocket(Recorder& recorder) : recorder_(recorder) {}

    int receive(mmsghdr* msgs, unsigned count) override {
        std::unique_lock lock(mutex_);
        idle_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return next_ < pending_.size() || shut_; });
        if (next_ == pending_.size()) return 0;
        recorder_.forgetOrigins();
        unsigned n = 0;
        for (; n < count && next_ < pending_.size(); ++n, ++next_) {
            const Datagram& d = pending_[next_];
            msghdr& header = msgs[n].msg_hdr;
            const size_t copied = std::min(d.bytes.size(), header.msg_iov[0].iov_len);
            if (copied > 0) std::memcpy(header.msg_iov[0].iov_base, d.bytes.data(), copied);
            std::memcpy(header.msg_name, &d.from, sizeof d.from);
            header.msg_namelen = sizeof d.from;
            header.msg_flags = copied < d.bytes.size() ? MSG_TRUNC : 0;
            msgs[n].msg_len = static_cast<unsigned>(copied);
            recorder_.expect(static_cast<const uint8_t*>(header.msg_iov[0].iov_base), first_ + next_,
                             {d.bytes.data(), copied});
        }
        idle_ = false;
        return static_cast<int>(n);
    }

    int send(mmsghdr* msgs, unsigned count) override {
        for (unsigned i = 0; i < count; ++i) {
            const msghdr& header = msgs[i].msg_hdr;
            if (header.msg_iovlen != 1 || header.msg_namelen != sizeof(sockaddr_in))
                Fuzz::finding("a send is not one datagram to one IPv4 address");
            sockaddr_in target{};
            std::memcpy(&target, header.msg_name, sizeof target);
            recorder_.record(static_cast<const uint8_t*>(header.msg_iov[0].iov_base), header.msg_iov[0].iov_len, false,
                             ntohl(target.sin_addr.s_addr), ntohs(target.sin_port));
        }
        return static_cast<int>(count);
    }

    void shutdown() override {
        std::lock_guard lock(mutex_);
        shut_ = true;
        changed_.notify_all();
    }

    // Datagrams numbered from `first`; returns once the relay has handled them all.
    void relay(std::vector<Datagram> batch, size_t first) {
        std::unique_lock lock(mutex_);
        pending_ = std::move(batch);
        next_ = 0;
        first_ = first;
        idle_ = false;
        changed_.notify_all();
        changed_.wait(lock, [&] { return idle_ && next_ == pending_.size(); });
    }

private:
    Recorder& recorder_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Datagram> pending_;
    size_t next_ = 0;
    size_t first_ = 0;
    bool idle_ = false;
    bool shut_ = false;
};

class FuzzSink final : public VoiceSink {
public:
    FuzzSink(Recorder& recorder, uint32_t clientId) : recorder_(recorder), clientId_(clientId) {}
    bool deliverVoice(std::span<const uint8_t> datagram) override {
        recorder_.record(datagram.data(), datagram.size(), true, clientId_, 0);
        return true;
    }

private:
    Recorder& recorder_;
    const uint32_t clientId_;
};

struct Client {
    uint32_t id;
    uint16_t vs;  // 1 or 2
    std::string address;
    std::shared_ptr<ClientSession> session;
    std::shared_ptr<FuzzSink> sink;  // browsers only
    bool present = true;
};

// The rules' view of one client's voice: its recorded endpoint, and what it has spent.
struct Record {
    bool endpoint = false;
    uint32_t address = 0;
    uint16_t port = 0;
    int64_t lastHeard = 0;
    bool spending = false;
    int64_t firstSpent = 0;
    uint64_t relayed = 0;
};

struct Fixture {
    std::filesystem::path dir = Fuzz::scratchDirectory("fuzz-voice");
    Server server;  // never started: the sessions' look-ups only
    std::shared_ptr<DB::SqliteDatabase> databases[2];
    std::unique_ptr<Fuzz::DatabaseSnapshot> snapshots[2];

    Fixture() {
        Fuzz::quietLogs();
        for (int i = 0; i < 2; ++i) {
            const auto path = dir / fmt::format("vs{}.db", i + 1);
            databases[i] = std::make_shared<DB::SqliteDatabase>(path.string());
            databases[i]->Open();
            auto vs = makeServer(i);
            Fuzz::createChannels(*vs);
            snapshots[i] = std::make_unique<Fuzz::DatabaseSnapshot>(path);
        }
    }

    std::shared_ptr<VirtualServer> makeServer(int i) {
        VirtualServerConfig config;
        config.id = static_cast<uint16_t>(i + 1);
        config.name = "Fuzz";
        config.serverKey = "key";
        auto vs = std::make_shared<VirtualServer>(config, databases[i]);
        vs->setPrivilegeKeys(std::make_shared<PrivilegeKeyManager>(vs->database()));
        vs->loadChannels();
        vs->start();
        return vs;
    }
};

class World {
public:
    explicit World(Fixture& fixture) : relay_(fakeClock) {
        clockNow.store(kStart);
        for (auto& snapshot : fixture.snapshots) snapshot->restoreIfWritten();
        servers_[0] = fixture.makeServer(0);
        servers_[1] = fixture.makeServer(1);
        for (int i = 0; i < 2; ++i) {
            const uint32_t first = i == 0 ? 1 : 17;
            const auto sessions = Fuzz::populate(&fixture.server, servers_[i], first);
            for (size_t m = 0; m < sessions.size(); ++m) {
                const uint32_t id = first + static_cast<uint32_t>(m);
                clients_.push_back({id, static_cast<uint16_t>(i + 1), sessions[m]->remoteAddress(), sessions[m], {}});
            }
        }
        // Talk gets company: a second client behind client 1's address, one of its own, a browser.
        join(fixture, 1, 8, "10.0.0.1", "Nat", false);
        join(fixture, 1, 9, "10.0.0.9", "Erin", false);
        join(fixture, 1, 10, "10.0.0.10", "Browser", true);
        join(fixture, 2, 26, "10.0.0.26", "Browser", true);
        join(fixture, 2, 27, "10.0.0.1", "Neighbour", false);  // the first server's client 1's address

        relay_.setBudget(kPerSecond, kBurst);
        auto socket = std::make_unique<FakeSocket>(recorder_);
        socket_ = socket.get();
        for (int i = 0; i < 2; ++i) relay_.registerServer(static_cast<uint16_t>(i + 1), servers_[i]);
        for (const Client& c : clients_) {
            if (c.sink) relay_.attachStream(c.id, c.sink);
        }
        if (!relay_.start(std::move(socket))) Fuzz::finding("the relay did not start");
        for (int i = 0; i < 2; ++i) {
            for (const auto& channel : servers_[i]->channels().list()) channels_[i].push_back(channel.id);
        }
    }

    ~World() {
        relay_.stop();
        for (int i = 0; i < 2; ++i) {
            servers_[i]->stop();
            for (const Client& c : clients_) {
                if (c.vs == i + 1) servers_[i]->removeClient(c.id);
            }
        }
    }

    void run(const uint8_t* data, size_t size) {
        Reader in{data, size};
        while (in.more()) {
            switch (in.u8() % 6) {
                case 0: queue(in); break;
                case 1: flush(); break;
                case 2:
                    flush();
                    clockNow.fetch_add(int64_t(in.u16()) * 1'000'000);
                    break;
                case 3: flush(), stream(in); break;
                case 4: flush(), move(in); break;
                case 5: flush(), leave(in); break;
            }
        }
        flush();
    }

private:
    struct Reader {
        const uint8_t* data;
        size_t size;
        size_t at = 0;
        bool more() const { return at < size; }
        uint8_t u8() { return at < size ? data[at++] : 0; }
        uint16_t u16() {
            const uint8_t low = u8();
            return static_cast<uint16_t>(low | (u8() << 8));
        }
        std::vector<uint8_t> bytes(size_t n) {
            n = std::min(n, size - at);
            std::vector<uint8_t> out(data + at, data + at + n);
            at += n;
            return out;
        }
    };

    // What the rules say of one datagram: whether it may go (budget aside) and to whom.
    struct Verdict {
        Client* sender = nullptr;
        bool allowed = false;
        std::vector<Delivery> recipients;
    };

    void join(Fixture& fixture, uint16_t vs, uint32_t id, const std::string& address, const char* nickname,
              bool browser) {
        auto& server = servers_[vs - 1];
        auto session = Fuzz::connectClient(&fixture.server, server, id, address);
        if (!Fuzz::logIn(*session, nickname, "") || !server->joinChannel(id, Fuzz::channelIdOf(*server, "Talk"), ""))
            Fuzz::finding("a fixture client did not get into Talk", nickname);
        clients_.push_back({id, vs, address, session, browser ? std::make_shared<FuzzSink>(recorder_, id) : nullptr});
    }

    Client* clientPick(uint8_t pick) { return pick < clients_.size() ? &clients_[pick] : nullptr; }

    // The header's fields from the tables, or as the bytes have them.
    void shape(std::vector<uint8_t>& d, uint8_t client, uint8_t vs, uint8_t channel, uint8_t flags) {
        if (d.size() < UdpVoiceServer::kHeaderSize) return;
        const auto put16 = [&d](size_t at, uint16_t v) {
            d[at] = static_cast<uint8_t>(v);
            d[at + 1] = static_cast<uint8_t>(v >> 8);
        };
        uint32_t id = 0;
        if (const Client* c = clientPick(client)) {
            id = c->id;
        } else if (client == 0xFE) {
            id = UdpVoiceServer::kServerClientId;
        } else if (client == 0xFD) {
            id = 99;  // never connected
        }
        if (id != 0) {
            put16(0, static_cast<uint16_t>(id));
            put16(2, static_cast<uint16_t>(id >> 16));
        }
        if (vs % 4 != 0) put16(4, vs % 4);  // 1, 2, 3 (none such) or as sent
        const uint16_t named = d[4] | (d[5] << 8);
        if (named == 1 || named == 2) {
            const auto& ids = channels_[named - 1];
            if (channel < ids.size()) put16(6, ids[channel]);
        }
        if (flags & 1) put16(18, static_cast<uint16_t>(d.size() - UdpVoiceServer::kHeaderSize));
    }

    void queue(Reader& in) {
        static constexpr uint16_t kPorts[] = {5000, 5001, 40000};
        const uint8_t source = in.u8(), port = in.u8(), client = in.u8(), vs = in.u8(), channel = in.u8(),
                      flags = in.u8();
        Datagram d;
        d.bytes = in.bytes(in.u16() % (UdpVoiceServer::kBufferSize + 64));
        shape(d.bytes, client, vs, channel, flags);
        const Client* at = clientPick(source);
        d.from.sin_family = AF_INET;
        d.from.sin_addr.s_addr = htonl(at != nullptr ? addressOf(at->address) : addressOf("10.9.9.9") + source);
        d.from.sin_port = htons(port < 3 ? kPorts[port] : port);
        batch_.push_back(std::move(d));
    }

    void flush() {
        if (batch_.empty()) return;
        const size_t first = verdicts_.size();
        for (const Datagram& d : batch_) verdicts_.push_back(judgeUdp(d));
        std::vector<Datagram> batch;
        batch.swap(batch_);
        socket_->relay(std::move(batch), first);
        check(first);
    }

    struct Header {
        uint32_t client;
        uint16_t vs;
        uint16_t channel;
    };
    static bool wellFormed(const std::vector<uint8_t>& d, Header& h) {
        if (d.size() < UdpVoiceServer::kHeaderSize || d.size() > UdpVoiceServer::kBufferSize) return false;
        if (size_t(d[18] | (d[19] << 8)) > d.size() - UdpVoiceServer::kHeaderSize) return false;
        h.client = uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
        h.vs = static_cast<uint16_t>(d[4] | (d[5] << 8));
        h.channel = static_cast<uint16_t>(d[6] | (d[7] << 8));
        return true;
    }

    Client* present(uint32_t id, uint16_t vs) {
        for (Client& c : clients_) {
            if (c.id == id && c.vs == vs && c.present) return &c;
        }
        return nullptr;
    }

    // Members of the channel, from the virtual server's own list; then where each takes voice.
    void addressees(Verdict& v, uint16_t vs, uint16_t channel) {
        const auto members = servers_[vs - 1]->channels().members(channel);
        if (std::find(members.begin(), members.end(), v.sender->id) == members.end()) return;
        v.allowed = true;
        for (const uint32_t id : members) {
            if (id == v.sender->id) continue;
            const Client* m = present(id, vs);
            if (m == nullptr) Fuzz::finding("a channel lists a client that left");
            if (m->sink) {
                v.recipients.push_back({0, true, m->id, 0});
            } else if (const auto it = records_.find(id); it != records_.end() && it->second.endpoint) {
                v.recipients.push_back({0, false, it->second.address, it->second.port});
            }
        }
    }

    Verdict judgeUdp(const Datagram& d) {
        Verdict v;
        Header h{};
        if (!wellFormed(d.bytes, h) || (h.vs != 1 && h.vs != 2)) return v;
        Client* c = present(h.client, h.vs);
        const uint32_t address = ntohl(d.from.sin_addr.s_addr);
        const uint16_t port = ntohs(d.from.sin_port);
        if (c == nullptr || c->sink || addressOf(c->address) != address) return v;
        Record& r = records_[c->id];
        const int64_t now = clockNow.load();
        if (!r.endpoint || (r.address == address && r.port == port) ||
            now - r.lastHeard >= VoiceGate::kEndpointHoldNanos) {
            r.endpoint = true;
            r.address = address;
            r.port = port;
            r.lastHeard = now;
        } else {
            return v;  // another port while the recorded one is live
        }
        spend(r, now);
        v.sender = c;
        addressees(v, h.vs, h.channel);
        return v;
    }

    static void spend(Record& r, int64_t now) {
        if (!r.spending) {
            r.spending = true;
            r.firstSpent = now;
        }
    }

    // What the relay did with datagrams `first`.. against what the rules allow.
    void check(size_t first) {
        std::vector<Delivery> got = recorder_.take();
        std::sort(got.begin(), got.end());
        auto at = got.begin();
        for (size_t i = first; i < verdicts_.size(); ++i) {
            Verdict& v = verdicts_[i];
            std::vector<Delivery> sent;
            for (; at != got.end() && at->datagram == i; ++at) sent.push_back(*at);
            if (sent.empty()) continue;  // dropped (over budget, or nobody to hear it)
            if (!v.allowed) Fuzz::finding("a datagram the rules drop was relayed", fmt::format("datagram {}", i - first));
            for (Delivery& d : v.recipients) d.datagram = i;
            std::sort(v.recipients.begin(), v.recipients.end());
            if (sent != v.recipients)
                Fuzz::finding("a datagram went to other recipients than its channel's others",
                              fmt::format("datagram {}: {} sent, {} expected", i - first, sent.size(),
                                          v.recipients.size()));
            Record& r = records_[v.sender->id];
            ++r.relayed;
            const int64_t elapsed = clockNow.load() - r.firstSpent;
            if (r.relayed > kBurst + uint64_t(elapsed / 1'000'000'000 * kPerSecond) +
                                uint64_t(elapsed % 1'000'000'000 * kPerSecond / 1'000'000'000) + 1)
                Fuzz::finding("a client was relayed beyond its budget");
        }
        if (at != got.end()) Fuzz::finding("a delivery of no datagram of the batch");
    }

    void stream(Reader& in) {
        const uint8_t browser = in.u8(), client = in.u8(), vs = in.u8(), channel = in.u8(), flags = in.u8();
        std::vector<uint8_t> d = in.bytes(in.u16() % (UdpVoiceServer::kBufferSize + 64));
        shape(d, client, vs, channel, flags);
        std::vector<Client*> browsers;
        for (Client& c : clients_) {
            if (c.sink) browsers.push_back(&c);
        }
        Client& sender = *browsers[browser % browsers.size()];

        Verdict v;
        Header h{};
        if (wellFormed(d, h) && h.client == sender.id && sender.present && h.vs == sender.vs) {
            spend(records_[sender.id], clockNow.load());
            v.sender = &sender;
            addressees(v, h.vs, h.channel);
        }
        const size_t index = verdicts_.size();
        verdicts_.push_back(std::move(v));
        recorder_.expect(d.data(), index, d);
        relay_.relayStream(*sender.session, d);
        check(index);
        recorder_.forgetOrigins();
    }

    void move(Reader& in) {
        Client* c = clientPick(in.u8() % clients_.size());
        const auto& ids = channels_[c->vs - 1];
        const uint16_t channel = ids[in.u8() % ids.size()];
        if (c->present) servers_[c->vs - 1]->joinChannel(c->id, channel, Fuzz::kLockedPassword);
    }

    // As the server closes a connection: closed, out of its virtual server, forgotten by the relay.
    void leave(Reader& in) {
        Client* c = clientPick(in.u8() % clients_.size());
        if (!c->present) return;
        c->session->disconnect("");
        servers_[c->vs - 1]->removeClient(c->id);
        relay_.forgetClient(c->id);
        c->present = false;
    }

    Recorder recorder_;
    UdpVoiceServer relay_;
    FakeSocket* socket_ = nullptr;  // owned by the relay
    std::shared_ptr<VirtualServer> servers_[2];
    std::vector<uint16_t> channels_[2];
    std::vector<Client> clients_;
    std::vector<Datagram> batch_;
    std::vector<Verdict> verdicts_;
    std::unordered_map<uint32_t, Record> records_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* fixture = new Fixture();
    World world(*fixture);
    world.run(data, size);
    return 0;
}
