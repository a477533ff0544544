// The caps on what clients may store, and that records at those caps always fit their frames.
#include <gtest/gtest.h>

#include <string>

#include "protocol/Frame.h"
#include "protocol/PacketWriter.h"
#include "support/Wire.h"
#include "support/WireCodes.h"
#include "vserver/ChannelTree.h"
#include "vserver/ClientInfo.h"
#include "vserver/Limits.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

// Every string field is filled to its own cap and both counters are set to the uint32_t maximum,
// so the entry encodes as large as these fields allow. The id is the only thing that differs
// between calls, which gives 250 distinct entries from one builder.
ChannelInfo largestChannel(uint16_t id) {
    ChannelInfo c;
    c.id = id;
    c.name = std::string(kMaxChannelName, 'n');
    c.description = std::string(kMaxChannelDescription, 'd');
    c.password = std::string(kMaxChannelPassword, 'p');
    c.hasPassword = true;
    c.iconUrl = std::string(kMaxChannelUrl, 'i');
    c.bannerUrl = std::string(kMaxChannelUrl, 'b');
    c.textColor = std::string(kMaxChannelColor, 'c');
    c.userCount = 0xFFFFFFFF;
    c.messageCount = 0xFFFFFFFF;
    return c;
}

}  // namespace

// utf8Prefix keeps at most max bytes but backs up to the start of any sequence the cut would
// split. For example, "a" plus a 3-byte sequence is 4 bytes, so any max from 1 to 3 keeps only
// "a", and max 4 keeps all of it.
TEST(Limits, Utf8PrefixNeverSplitsACharacter) {
    const std::string euro = "\xE2\x82\xAC";      // 3 bytes
    const std::string clef = "\xF0\x9D\x84\x9E";  // 4 bytes
    struct Case {
        std::string text;
        size_t max;
        std::string expected;
    };
    const Case cases[] = {
        {"abc", 5, "abc"},
        {"abcdef", 3, "abc"},
        {"a" + euro, 1, "a"},
        {"a" + euro, 2, "a"},
        {"a" + euro, 3, "a"},
        {"a" + euro, 4, "a" + euro},
        {clef + clef, 7, clef},
        {"ab\xC3\xA9", 3, "ab"},
        {std::string(10, '\x80'), 6, std::string(6, '\x80')},  // not UTF-8: cut where it is
        {"", 0, ""},
    };
    for (const Case& k : cases) {
        // The trace prints size and cap instead of the text, since several cases hold bytes that
        // would not print.
        SCOPED_TRACE(testing::Message() << k.text.size() << " bytes, max " << k.max);
        EXPECT_EQ(utf8Prefix(k.text, k.max), k.expected);
    }
}

// For each capped string field, a value exactly at the cap passes the check and is left alone by
// the cut. A value one byte over fails with a message naming the field, and the cut then returns
// true.
TEST(Limits, EveryChannelFieldHasItsCap) {
    struct Field {
        // A pointer to member lets one loop set and read each field through c.*field.member.
        std::string ChannelInfo::*member;
        size_t max;
        const char* name;
    };
    const Field fields[] = {{&ChannelInfo::name, kMaxChannelName, "name"},
                            {&ChannelInfo::description, kMaxChannelDescription, "description"},
                            {&ChannelInfo::password, kMaxChannelPassword, "password"},
                            {&ChannelInfo::iconUrl, kMaxChannelUrl, "icon URL"},
                            {&ChannelInfo::bannerUrl, kMaxChannelUrl, "banner URL"},
                            {&ChannelInfo::textColor, kMaxChannelColor, "text colour"}};
    for (const Field& field : fields) {
        SCOPED_TRACE(field.name);
        // A fresh ChannelInfo for each field keeps every other field at its default, so only this
        // field can breach.
        ChannelInfo c;
        c.*field.member = std::string(field.max, 'x');
        EXPECT_EQ(channelLimitBreach(c), std::nullopt);
        EXPECT_FALSE(cutChannelToLimits(c));

        // Worked case for a cap of N: N-1 'x' plus a 2-byte sequence is N+1 bytes. Keeping N bytes
        // would split that sequence, so the cut must fall back to N-1 bytes.
        c.*field.member = std::string(field.max - 1, 'x') + "\xC3\xA9";  // one byte over, mid-character
        EXPECT_EQ(channelLimitBreach(c), std::string(field.name) + " is " + std::to_string(field.max + 1) +
                                             " bytes (max " + std::to_string(field.max) + ")");
        EXPECT_TRUE(cutChannelToLimits(c));
        EXPECT_EQ(c.*field.member, std::string(field.max - 1, 'x'));
        EXPECT_EQ(channelLimitBreach(c), std::nullopt);
    }
}

TEST(Limits, ListsAtTheCapsFitOneFrame) {
    // 250 channels with every field at its cap: each entry within its u16 length, the list in
    // one frame, and the size the create check uses equal to the bytes written.
    PacketWriter channels(kChannelList);
    channels.writeU16(250);
    // predicted starts at 2 for the u16 count written just before the loop.
    size_t predicted = 2;
    for (uint16_t id = 1; id <= 250; ++id) {
        const ChannelInfo c = largestChannel(id);
        const size_t before = channels.payload().size();
        c.writeTo(channels);
        ASSERT_EQ(channels.payload().size() - before, c.wireSize());
        // The two bytes subtracted are left out of the length check, and the rest must fit the
        // 16-bit maximum of 65535.
        ASSERT_LE(c.wireSize() - 2, 0xFFFFu);
        predicted += c.wireSize();
    }
    EXPECT_EQ(channels.payload().size(), predicted);
    const auto channelFrame = channels.build();
    // The payload is the frame minus its header, and it must stay within kMaxPayload.
    EXPECT_LE(channelFrame.size() - kHeaderSize, kMaxPayload);
    PacketReader r(channelFrame.data() + kHeaderSize, channelFrame.size() - kHeaderSize);
    const auto decoded = Brimwell::Test::readChannelList(r);
    ASSERT_EQ(decoded.size(), 250u);
    // The last full-length description survives the round trip, so decoding read every entry
    // boundary correctly.
    EXPECT_EQ(decoded.back().description, largestChannel(250).description);

    // 1,000 clients with every client-set text at its cap.
    ClientInfo client;
    client.nickname = std::string(kMaxNickname, 'n');
    client.authExtra1 = std::string(kMaxAuthExtra, '1');
    client.authExtra2 = std::string(kMaxAuthExtra, '2');
    client.profileText = std::string(kMaxProfileText, 'p');
    PacketWriter clients(kClientList);
    clients.writeU32(1000);
    // One ClientInfo is reused for all 1,000 entries, with only clientId changed between writes.
    for (uint32_t id = 1; id <= 1000; ++id) {
        client.clientId = id;
        client.writeTo(clients);
    }
    EXPECT_LE(clients.build().size() - kHeaderSize, kMaxPayload);
}

TEST(Limits, TheWriterRefusesWhatNoPeerWouldAccept) {
    ChannelInfo c = largestChannel(2);
    // A description of 0xFFFF bytes makes writeTo throw std::length_error instead of emitting the
    // entry.
    c.description = std::string(0xFFFF, 'd');
    PacketWriter w(kChannelList);
    EXPECT_THROW(c.writeTo(w), std::length_error);

    PacketWriter big(kChatSend);
    big.writeBytes(std::string(kMaxPayload, 'x').data(), kMaxPayload);
    // A payload of exactly kMaxPayload builds. One more byte is accepted by the write but makes
    // build throw.
    EXPECT_NO_THROW(big.build());
    big.writeU8(0);
    EXPECT_THROW(big.build(), std::length_error);
}
