// The voice relay with real virtual servers and admitted sessions, over loopback UDP.
// "Nothing arrived" is shown by ordering: a later datagram through the same relay thread
// arrives first, so anything dropped earlier would have been queued before it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "server/ClientSession.h"
#include "support/DomainLogin.h"
#include "support/ServerFixture.h"
#include "support/SilentTransport.h"
#include "voice/UdpVoiceServer.h"
#include "voice/VoiceSupport.h"
#include "vserver/VirtualServer.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

// A relay with two virtual servers and clients admitted to them; ids are chosen by the test.
struct Rig {
    UdpVoiceServer relay;
    std::shared_ptr<VirtualServer> vs1;
    std::shared_ptr<VirtualServer> vs2;
    uint16_t ch2 = 0;
    uint16_t emptyChannel = 0;
    std::map<uint32_t, std::shared_ptr<ClientSession>> sessions;
    std::map<uint32_t, std::unique_ptr<UdpPeer>> peers;

    explicit Rig(MonotonicClock clock = monotonicNanos) : relay(clock) {
        EXPECT_TRUE(relay.start(0));
        vs1 = makeServer(1);
        vs2 = makeServer(2);
        ChannelInfo second;
        second.name = "Second";
        ch2 = vs1->addChannelInMemory(second).id;
        ChannelInfo empty;
        empty.name = "Empty";
        emptyChannel = vs1->addChannelInMemory(empty).id;
    }

    std::shared_ptr<VirtualServer> makeServer(uint16_t id) {
        VirtualServerConfig config;
        config.id = id;
        auto vs = std::make_shared<VirtualServer>(config);
        relay.registerServer(id, vs);
        return vs;
    }

    // Admits client `id` to `vs` from `address`, puts it in `channel` (0 = none) and gives it a socket.
    UdpPeer& admit(VirtualServer& vs, uint32_t id, uint16_t channel, const char* address = "127.0.0.1") {
        auto session = std::make_shared<ClientSession>(std::make_shared<SilentTransport>(address), id);
        EXPECT_TRUE(admitLoggedIn(vs, session, "c" + std::to_string(id)));
        if (channel != 0) {
            EXPECT_TRUE(vs.joinChannel(id, channel, ""));
        }
        sessions[id] = session;
        peers[id] = std::make_unique<UdpPeer>(relay.port(), address);
        EXPECT_TRUE(peers[id]->valid());
        return *peers[id];
    }

    UdpPeer& peer(uint32_t id) { return *peers.at(id); }

    // An empty payload naming no channel: records the endpoint and reaches nobody.
    void announce(uint32_t id, uint16_t vsId = 1) {
        ASSERT_TRUE(peer(id).send(voiceDatagram(id, vsId, 0, "")));
        ASSERT_TRUE(eventually([&] {
            const auto endpoint = relay.endpointForTest(id);
            return endpoint && endpoint->port == peer(id).port();
        }));
    }
};

// A client whose admission runs `whileAdmitted` with the virtual server's registry lock held,
// as a worker admitting a login holds it.
class AdmissionHook final : public ClientLink {
public:
    AdmissionHook(uint32_t id, std::function<void()> whileAdmitted) : id_(id), hook_(std::move(whileAdmitted)) {}
    uint32_t clientId() const override { return id_; }
    const std::string& remoteAddress() const override { return address_; }
    void send(std::span<const uint8_t>) override {}
    void disconnect(std::string_view) override {}
    bool closed() const override { return false; }
    ClientInfo info() const override { return {}; }
    std::string identity() const override { return {}; }
    std::shared_ptr<VirtualServer> virtualServer() const override { return nullptr; }
    void setVirtualServer(const std::shared_ptr<VirtualServer>&) override { hook_(); }

private:
    void changeInfo(const std::function<void(ClientInfo&)>&) override {}
    uint32_t id_;
    std::string address_ = "127.0.0.1";
    std::function<void()> hook_;
};

// Capabilities belong to a thread: runs `body` on one that has dropped CAP_NET_ADMIN, as an
// unprivileged server runs.
void withoutNetAdmin(const std::function<void()>& body) {
    std::thread thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        body();
    });
    thread.join();
}

bool hasNetAdmin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    return ::syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

std::atomic<int64_t> voiceNow{1'000'000'000};
int64_t voiceClock() { return voiceNow.load(); }

void expectNext(const UdpPeer& peer, const std::vector<uint8_t>& expected) {
    const auto got = peer.receive();
    ASSERT_TRUE(got.has_value()) << "nothing arrived";
    EXPECT_EQ(*got, expected);
}

}  // namespace

TEST(VoiceRelay, AnnouncedMembersHearTheSpeakerButNeverItsOwnVoice) {
    Rig rig;
    rig.admit(*rig.vs1, 1, 1);
    rig.admit(*rig.vs1, 2, 1);
    rig.admit(*rig.vs1, 3, 1);  // announces only later
    rig.announce(1);
    rig.announce(2);
    EXPECT_EQ(rig.relay.endpointForTest(2), (VoiceEndpoint{0x7F000001, rig.peer(2).port()}));

    // Bytes after the payload travel unchanged.
    const auto voice = voiceDatagram(1, 1, 1, "opus-frame", {}, "tail");
    ASSERT_TRUE(rig.peer(1).send(voice));
    expectNext(rig.peer(2), voice);

    const auto reply = voiceDatagram(2, 1, 1, "reply");
    ASSERT_TRUE(rig.peer(2).send(reply));
    expectNext(rig.peer(1), reply);  // its own datagram would have been queued first

    rig.announce(3);
    const auto later = voiceDatagram(1, 1, 1, "later", {}, "", 2);
    ASSERT_TRUE(rig.peer(1).send(later));
    expectNext(rig.peer(3), later);  // nothing from before its announcement
    expectNext(rig.peer(2), later);
}

TEST(VoiceRelay, RejectedDatagramsRecordNothingAndReachNobody) {
    // Clients: 1 speaker (channel 1, silent so far), 2 and 3 listeners in channel 1, 4 speaks the
    // marker there; 5 listens and 6 speaks in channel 2; 7 and 8 belong to virtual server 2.
    struct Case {
        const char* what;
        std::function<void(Rig&)> send;
        uint32_t claimed;
        bool recordsEndpoint;  // for the claimed id: its own socket's port, or unchanged
    };
    const Case cases[] = {
        {"payloadLength overruns the datagram",
         [](Rig& r) { r.peer(1).send(voiceDatagram(1, 1, 1, std::string(90, 'x'), 100)); }, 1, false},
        {"shorter than the header",
         [](Rig& r) {
             auto d = voiceDatagram(1, 1, 1, "");
             d.pop_back();
             r.peer(1).send(d);
         },
         1, false},
        {"empty datagram", [](Rig& r) { r.peer(1).send({}); }, 1, false},
        {"longer than the receive buffer",
         [](Rig& r) { r.peer(1).send(voiceDatagram(1, 1, 1, "v", {}, std::string(2100, 't'))); }, 1, false},
        {"unknown virtual server", [](Rig& r) { r.peer(1).send(voiceDatagram(1, 99, 1, "v")); }, 1, false},
        {"unregistered virtual server",
         [](Rig& r) {
             r.relay.unregisterServer(2);
             r.peer(7).send(voiceDatagram(7, 2, 1, "v"));
         },
         7, false},
        {"client id nobody holds", [](Rig& r) { r.peer(1).send(voiceDatagram(4242, 1, 1, "v")); }, 4242, false},
        {"client of another virtual server", [](Rig& r) { r.peer(7).send(voiceDatagram(7, 1, 1, "v")); }, 7, false},
        {"spoofed client id from another address",
         [](Rig& r) { r.peers.at(9999)->send(voiceDatagram(3, 1, 1, "stolen")); }, 3, true},
        {"unknown channel", [](Rig& r) { r.peer(1).send(voiceDatagram(1, 1, 77, "v")); }, 1, true},
        {"channel the sender is not in", [](Rig& r) { r.peer(1).send(voiceDatagram(1, 1, r.ch2, "v")); }, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.admit(*rig.vs1, 1, 1);
        for (uint32_t id : {2u, 3u, 4u}) rig.admit(*rig.vs1, id, 1);
        for (uint32_t id : {5u, 6u}) rig.admit(*rig.vs1, id, rig.ch2);
        rig.admit(*rig.vs2, 7, 1);
        rig.admit(*rig.vs2, 8, 1);
        rig.peers[9999] = std::make_unique<UdpPeer>(rig.relay.port(), "127.0.0.2");
        ASSERT_TRUE(rig.peers[9999]->valid());
        for (uint32_t id : {2u, 3u, 4u, 5u, 6u}) rig.announce(id);
        rig.announce(8, 2);

        c.send(rig);

        const auto marker = voiceDatagram(4, 1, 1, "marker");
        ASSERT_TRUE(rig.peer(4).send(marker));
        expectNext(rig.peer(2), marker);
        expectNext(rig.peer(3), marker);
        const auto marker2 = voiceDatagram(6, 1, rig.ch2, "marker2");
        ASSERT_TRUE(rig.peer(6).send(marker2));
        expectNext(rig.peer(5), marker2);
        EXPECT_TRUE(rig.peers.at(9999)->empty());
        EXPECT_TRUE(rig.peer(8).empty());

        const auto endpoint = rig.relay.endpointForTest(c.claimed);
        if (c.recordsEndpoint) {
            ASSERT_TRUE(endpoint.has_value());
            EXPECT_EQ(endpoint->port, rig.peer(c.claimed).port());
        } else {
            EXPECT_FALSE(endpoint.has_value());
        }
    }
}

TEST(VoiceRelay, VoiceFollowsChannelMoves) {
    Rig rig;
    for (uint32_t id : {1u, 2u, 3u}) rig.admit(*rig.vs1, id, 1);
    rig.admit(*rig.vs1, 4, rig.ch2);
    for (uint32_t id : {1u, 2u, 3u, 4u}) rig.announce(id);

    ASSERT_TRUE(rig.vs1->joinChannel(3, rig.ch2, ""));
    const auto inLobby = voiceDatagram(1, 1, 1, "lobby");
    ASSERT_TRUE(rig.peer(1).send(inLobby));
    expectNext(rig.peer(2), inLobby);
    const auto inSecond = voiceDatagram(4, 1, rig.ch2, "second");
    ASSERT_TRUE(rig.peer(4).send(inSecond));
    expectNext(rig.peer(3), inSecond);

    // Having left channel 1, client 3 can no longer speak there.
    ASSERT_TRUE(rig.peer(3).send(voiceDatagram(3, 1, 1, "gone")));
    ASSERT_TRUE(rig.peer(1).send(inLobby));
    expectNext(rig.peer(2), inLobby);
}

TEST(VoiceRelay, ServerAudioIsPcmWithOneSequenceAcrossServersAndChannels) {
    Rig rig;
    for (uint32_t id : {1u, 2u}) rig.admit(*rig.vs1, id, 1);
    rig.admit(*rig.vs1, 3, rig.ch2);
    rig.admit(*rig.vs2, 4, 1);
    for (uint32_t id : {1u, 2u, 3u}) rig.announce(id);
    rig.announce(4, 2);

    std::vector<int16_t> samples(960);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(static_cast<int>(i) * 67 - 30000);
    rig.relay.sendServerAudio(1, 1, samples.data(), 960);
    const auto first = rig.peer(1).receive();
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->size(), 1940u);
    const VoiceHeader h = parseVoiceHeader(*first);
    EXPECT_EQ(h.clientId, 0xFFFF0000u);
    EXPECT_EQ(h.virtualServerId, 1);
    EXPECT_EQ(h.channelId, 1);
    EXPECT_EQ(h.reserved, 0u);
    EXPECT_EQ(h.format, 2);
    EXPECT_EQ(h.payloadLength, 1920);
    for (size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(static_cast<int16_t>(getLe(*first, 20 + 2 * i, 2)), samples[i]) << i;
    }
    expectNext(rig.peer(2), *first);  // every member, none excluded

    // None of these sends anything or takes a sequence number.
    rig.relay.sendServerAudio(1, 1, samples.data(), 0);
    rig.relay.sendServerAudio(1, 1, samples.data(), -960);
    rig.relay.sendServerAudio(1, 1, nullptr, 960);
    rig.relay.sendServerAudio(1, rig.emptyChannel, samples.data(), 960);
    rig.relay.sendServerAudio(1, 99, samples.data(), 960);
    rig.relay.sendServerAudio(99, 1, samples.data(), 960);

    rig.relay.sendServerAudio(2, 1, samples.data(), 960);
    rig.relay.sendServerAudio(1, rig.ch2, samples.data(), 960);
    rig.relay.sendServerAudio(1, 1, samples.data(), 960);
    const auto onVs2 = rig.peer(4).receive();
    const auto onCh2 = rig.peer(3).receive();
    const auto again = rig.peer(1).receive();
    ASSERT_TRUE(onVs2 && onCh2 && again);
    EXPECT_EQ(parseVoiceHeader(*onVs2).sequence, h.sequence + 1);
    EXPECT_EQ(parseVoiceHeader(*onVs2).virtualServerId, 2);
    EXPECT_EQ(parseVoiceHeader(*onCh2).sequence, h.sequence + 2);
    EXPECT_EQ(parseVoiceHeader(*onCh2).channelId, rig.ch2);
    EXPECT_EQ(parseVoiceHeader(*again).sequence, h.sequence + 3);
}

TEST(VoiceRelay, RemovedVirtualServerIsNeverTouchedWhileDatagramsFly) {
    Rig rig;
    UdpPeer speaker(rig.relay.port());
    UdpPeer listener(rig.relay.port());
    std::atomic<uint32_t> speakerId{0};
    std::atomic<bool> done{false};
    std::thread flood([&] {
        while (!done.load()) {
            speaker.send(voiceDatagram(speakerId.load(), 3, 1, "flood"));
            std::this_thread::yield();
        }
    });
    for (uint32_t round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        VirtualServerConfig config;
        config.id = 3;
        auto vs = std::make_shared<VirtualServer>(config);
        const uint32_t id = 1000 + round;
        for (uint32_t member : {id, 1u}) {
            ASSERT_TRUE(admitLoggedIn(*vs, std::make_shared<ClientSession>(std::make_shared<SilentTransport>(), member),
                                      "c" + std::to_string(member)));
            ASSERT_TRUE(vs->joinChannel(member, 1, ""));
        }
        rig.relay.registerServer(3, vs);
        if (round == 0) {
            listener.send(voiceDatagram(1, 3, 0, ""));
            ASSERT_TRUE(eventually([&] { return rig.relay.endpointForTest(1).has_value(); }));
        }
        speakerId.store(id);
        // This round's server relays; then it goes while datagrams for it are still arriving.
        bool heard = false;
        while (!heard) {
            const auto got = listener.receive();
            ASSERT_TRUE(got.has_value());
            heard = parseVoiceHeader(*got).clientId == id;
        }
        rig.relay.unregisterServer(3);
        vs.reset();
    }
    done.store(true);
    flood.join();
}

TEST(VoiceRelay, StartReportsBindFailureAndStopIsFinal) {
    LogCapture logs;
    Rig rig;
    UdpVoiceServer second;
    EXPECT_FALSE(second.start(rig.relay.port()));
    EXPECT_TRUE(logs.waitFor(fmt::format("UDP: bind failed on port {}", rig.relay.port())));
    EXPECT_NE(rig.relay.port(), 0);
    EXPECT_TRUE(logs.waitFor(fmt::format("UDP voice server listening on port {}", rig.relay.port())));

    rig.admit(*rig.vs1, 1, 1);
    rig.announce(1);
    rig.relay.stop();
    EXPECT_FALSE(rig.relay.running());
    rig.relay.stop();
    rig.relay.sendServerAudio(1, 1, std::vector<int16_t>(960).data(), 960);  // no socket: nothing, no crash
    EXPECT_TRUE(rig.peer(1).empty());
}

TEST(VoiceRelay, ServerAudioFromPluginThreadsRacesStopSafely) {
    Rig rig;
    rig.admit(*rig.vs1, 1, 1);
    rig.announce(1);
    std::atomic<bool> done{false};
    std::vector<int16_t> samples(960);
    std::vector<std::thread> timers;
    for (int t = 0; t < 2; ++t) {
        timers.emplace_back([&] {
            while (!done.load()) rig.relay.sendServerAudio(1, 1, samples.data(), 960);
        });
    }
    ASSERT_TRUE(rig.peer(1).receive().has_value());  // audio is flowing
    rig.relay.stop();
    done.store(true);
    for (auto& t : timers) t.join();
}

TEST(VoiceRelay, ASecondClientBehindTheSameAddressCannotTakeOverALiveEndpoint) {
    Rig rig(voiceClock);  // frozen unless the test moves it
    for (uint32_t id : {1u, 2u}) rig.admit(*rig.vs1, id, 1);
    for (uint32_t id : {1u, 2u}) rig.announce(id);
    UdpPeer thief(rig.relay.port());  // same address as client 1, another port

    ASSERT_TRUE(thief.send(voiceDatagram(1, 1, 1, "stolen")));
    const auto toOne = voiceDatagram(2, 1, 1, "for one");
    ASSERT_TRUE(rig.peer(2).send(toOne));
    expectNext(rig.peer(1), toOne);
    const auto fromOne = voiceDatagram(1, 1, 1, "real");
    ASSERT_TRUE(rig.peer(1).send(fromOne));
    expectNext(rig.peer(2), fromOne);  // the stolen one would have come first
    EXPECT_TRUE(thief.empty());
    EXPECT_EQ(rig.relay.endpointForTest(1)->port, rig.peer(1).port());
    EXPECT_EQ(rig.relay.heldForTest(), 1u);

    // Ten silent seconds later a new port is taken: how a client whose NAT mapping moved gets back.
    voiceNow += 10'000'000'000;
    const auto moved = voiceDatagram(1, 1, 1, "moved");
    ASSERT_TRUE(thief.send(moved));
    expectNext(rig.peer(2), moved);
    EXPECT_EQ(rig.relay.endpointForTest(1)->port, thief.port());
}

TEST(VoiceRelay, AFlooderGetsItsBudgetWhileOtherChannelsKeepTalking) {
    Rig rig(voiceClock);
    rig.relay.setBudget(100, 50);
    for (uint32_t id : {1u, 2u}) rig.admit(*rig.vs1, id, 1);
    for (uint32_t id : {3u, 4u}) rig.admit(*rig.vs1, id, rig.ch2);
    for (uint32_t id : {1u, 2u, 3u, 4u}) rig.announce(id);  // each spends one of its 50

    for (uint32_t i = 0; i < 200; ++i) {
        ASSERT_TRUE(rig.peer(1).send(voiceDatagram(1, 1, 1, "flood", {}, "", i)));
        if (i % 20 == 0) {
            ASSERT_TRUE(rig.peer(3).send(voiceDatagram(3, 1, rig.ch2, "other", {}, "", i)));
        }
    }
    // One relay thread reads in arrival order: this last one arriving means the flood was read
    // before the clock moves on.
    ASSERT_TRUE(rig.peer(3).send(voiceDatagram(3, 1, rig.ch2, "other", {}, "", 200)));
    for (uint32_t k = 0; k <= 10; ++k) {
        const auto got = rig.peer(4).receive();
        ASSERT_TRUE(got.has_value()) << k;
        EXPECT_EQ(parseVoiceHeader(*got).sequence, k * 20);
    }

    voiceNow += 1'000'000'000;  // a second later the flooder may speak again
    ASSERT_TRUE(rig.peer(1).send(voiceDatagram(1, 1, 1, "marker", {}, "", 9999)));
    uint32_t relayed = 0;
    while (true) {
        const auto got = rig.peer(2).receive();
        ASSERT_TRUE(got.has_value()) << "marker never arrived";
        const VoiceHeader h = parseVoiceHeader(*got);
        if (h.sequence == 9999) break;
        EXPECT_EQ(h.sequence, relayed++);
    }
    EXPECT_EQ(relayed, 49u);
    EXPECT_EQ(rig.relay.overBudgetForTest(), 151u);
}

// The relay reads membership and its known speakers without the locks workers hold: voice
// flows while a worker sits in the channel tree's lock or in the registry's.
TEST(VoiceRelay, KnownSpeakersNeedNeitherTheTreeNorTheRegistryLock) {
    Rig rig;
    for (uint32_t id : {1u, 2u}) rig.admit(*rig.vs1, id, 1);
    for (uint32_t id : {1u, 2u}) rig.announce(id);
    const auto speak = [&](uint32_t sequence) {
        const auto voice = voiceDatagram(1, 1, 1, "through", {}, "", sequence);
        ASSERT_TRUE(rig.peer(1).send(voice));
        expectNext(rig.peer(2), voice);
    };
    // Only to hold the tree's lock: the change itself is empty.
    const_cast<ChannelTree&>(rig.vs1->channels()).modify(1, [&](ChannelInfo&) { speak(1); });
    ASSERT_TRUE(rig.vs1->addClient(std::make_shared<AdmissionHook>(50, [&] { speak(2); })));
}

// Departed clients are forgotten by the relay after its batch; an idle relay leaves them to the
// departing threads once a thousand have queued, so nothing piles up on a chat-only server.
TEST(VoiceRelay, DeparturesAreForgottenWithoutTheRelayRunning) {
    Rig rig;
    rig.admit(*rig.vs1, 1, 1);
    rig.announce(1);
    rig.relay.forgetClient(1);  // queued: no datagram makes the relay take it
    for (uint32_t id = 1000; id < 2023; ++id) rig.relay.forgetClient(id);
    EXPECT_FALSE(rig.relay.endpointForTest(1).has_value());
    EXPECT_EQ(rig.relay.knownClientsForTest(), 0u);
}

// The kernel caps an unprivileged receive buffer at net.core.rmem_max: the relay says what it
// got and how to raise it. A privileged server passes the cap, as the operator configured.
TEST(VoiceRelay, AReceiveBufferTheKernelCapsIsReportedWithItsSize) {
    long cap = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
    if (cap <= 0 || cap > (1L << 29)) GTEST_SKIP() << "net.core.rmem_max " << cap;
    const int asked = static_cast<int>(cap) + (1 << 20);
    LogCapture logs;
    withoutNetAdmin([&] {
        UdpVoiceServer capped;
        ASSERT_TRUE(capped.start(0, asked));
        EXPECT_EQ(capped.receiveBufferBytes(), cap);
    });
    const std::string warning = "UDP: receive buffer is ";
    EXPECT_TRUE(
        logs.waitFor(fmt::format("{}{} bytes, not the {} configured; raise net.core.rmem_max", warning, cap, asked)));

    UdpVoiceServer within;
    ASSERT_TRUE(within.start(0, 65536));
    EXPECT_EQ(within.receiveBufferBytes(), 65536);
    if (hasNetAdmin()) {
        UdpVoiceServer privileged;
        ASSERT_TRUE(privileged.start(0, asked));
        EXPECT_EQ(privileged.receiveBufferBytes(), asked);
    }
    EXPECT_EQ(logs.count(warning), 1u);
}
