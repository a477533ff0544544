// Uploads, downloads and profile texts over the wire, with the files directory in a temp dir
// and a fixed clock.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "support/Files.h"
#include "support/ServerFixture.h"
#include "support/TestClient.h"
#include "support/Wire.h"
#include "vserver/FileStore.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

// The fixed clock value; every stored name begins with it, followed by "_" and a counter.
constexpr int64_t kNow = 1741340465;

class FileTransferFixture : public ::testing::Test {
protected:
    // The files directory sits two levels deep and does not exist yet, so the tests also show when
    // the store creates it.
    void SetUp() override {
        files = ts.dir().path() / "nested" / "files";
        ts.server().fileStore().setDirectoryForTest(files);
        ts.server().fileStore().setClockForTest([] { return kNow; });
        ASSERT_TRUE(ts.start());
    }

    TestClient& login(const std::string& nickname) {
        clients.push_back(std::make_unique<TestClient>());
        ids.push_back(clients.back()->login(ts.port(), nickname));
        EXPECT_NE(ids.back(), 0u) << nickname;
        return *clients.back();
    }

    // The announced size and the content are passed separately so that a test can send fewer bytes
    // than it announces, or none at all.
    static PacketWriter upload(const std::string& extension, uint32_t size, const std::vector<uint8_t>& content) {
        PacketWriter w(kFileUpload);
        w.writeString(extension).writeU32(size).writeBytes(content.data(), content.size());
        return w;
    }

    // 0xFF marks a missing reply, a value no real answer uses, since 0 means refused and 1 means
    // stored.
    static std::pair<uint8_t, std::string> uploadResult(TestClient& c) {
        auto f = c.waitFor(kFileUploadResult);
        if (!f) return {0xFF, "<no reply>"};
        PacketReader r = f->reader();
        const uint8_t ok = r.readU8();
        return {ok, r.readString()};
    }

    struct Download {
        std::string name;
        uint8_t ok = 0xFF;
        std::vector<uint8_t> content;
    };

    // The reply echoes the requested name and a status. Size and bytes follow only when the status
    // is 1, and nothing may trail them.
    static Download download(TestClient& c, const std::string& name) {
        Download d;
        if (!c.send(PacketWriter(kFileDownload).writeString(name))) return d;
        auto f = c.waitFor(kFileDownloadResult);
        if (!f) return d;
        PacketReader r = f->reader();
        d.name = r.readString();
        d.ok = r.readU8();
        if (d.ok == 1) {
            const uint32_t size = r.readU32();
            const auto bytes = r.readBytes(size);
            d.content.assign(bytes.begin(), bytes.end());
        }
        EXPECT_FALSE(r.hasMore());
        return d;
    }

    // Bytes that change with position, so a shifted or cut-off copy does not compare equal.
    static std::vector<uint8_t> pattern(size_t size) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + i / 256);
        return bytes;
    }

    TestServer ts;
    std::filesystem::path files;
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<uint32_t> ids;
};

}  // namespace

TEST_F(FileTransferFixture, ExtensionsAndSizes) {
    TestClient& c = login("uploader");
    struct Case {
        std::string extension;
        uint32_t size;
        bool ok;
    };
    // The extension is checked regardless of case, and only png, jpg, jpeg, gif and webp are
    // accepted, with no dot or spaces. The size must be between 1 and 2097152 bytes inclusive.
    const Case cases[] = {
        {"PNG", 4, true},   {"jpg", 4, true},   {"JpEg", 4, true},      {"gif", 4, true},
        {"webp", 4, true},  {".png", 4, false}, {"bmp", 4, false},      {"", 4, false},
        {"png ", 4, false}, {"png", 0, false},  {"png", 2097152, true},
    };
    uint32_t counter = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.extension + "/" + std::to_string(k.size));
        const auto content = pattern(k.size);
        ASSERT_TRUE(c.send(upload(k.extension, k.size, content)));
        const auto [ok, text] = uploadResult(c);
        if (!k.ok) {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(text, "Invalid file type or size");
            continue;
        }
        // Stored names use the lowercased extension and a counter that moves only on success. For
        // example, "PNG" is stored as "1741340465_0.png" and "jpg" as "1741340465_1.jpg".
        std::string lower = k.extension;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const std::string name = std::to_string(kNow) + "_" + std::to_string(counter++) + "." + lower;
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(text, name);
        EXPECT_EQ(std::filesystem::file_size(files / name), k.size);
        EXPECT_TRUE(ts.logs().waitFor(fmt::format("Client {} uploaded file: {} ({} bytes)", ids[0], name, k.size)));
    }

    // Refused on the announced size alone: no content follows, yet the answer comes.
    ASSERT_TRUE(c.send(upload("png", 2097153, {})));
    EXPECT_EQ(uploadResult(c), std::make_pair(uint8_t(0), std::string("Invalid file type or size")));
}

TEST_F(FileTransferFixture, ShortContentAndUnwritableTargetsStoreNothing) {
    TestClient& c = login("uploader");
    // Ten bytes are announced but only five are sent, so the packet underflows. Nothing is stored,
    // not even the directory.
    ASSERT_TRUE(c.send(upload("png", 10, pattern(5))));
    EXPECT_TRUE(
        ts.logs().waitFor(fmt::format("Client {}: packet processing error: PacketReader: buffer underflow", ids[0])));
    EXPECT_FALSE(std::filesystem::exists(files));

    // A directory squatting on the next name: the file cannot be created.
    std::filesystem::create_directories(files / (std::to_string(kNow) + "_0.png"));
    ASSERT_TRUE(c.send(upload("png", 3, pattern(3))));
    EXPECT_EQ(uploadResult(c), std::make_pair(uint8_t(0), std::string("Server write error")));

    // The counter moved on: the next upload takes the next value.
    ASSERT_TRUE(c.send(upload("png", 3, pattern(3))));
    EXPECT_EQ(uploadResult(c).second, std::to_string(kNow) + "_1.png");

    // A file where the directory should be: the request ends without an answer.
    std::filesystem::remove_all(files);
    // A plain file where the directory should be raises a filesystem error that ends the request:
    // it is logged, and no answer frame arrives.
    std::ofstream(files.string()) << "in the way";
    ASSERT_TRUE(c.send(upload("png", 3, pattern(3))));
    EXPECT_TRUE(ts.logs().waitFor(fmt::format("Client {}: packet processing error: ", ids[0]) + "filesystem error"));
    EXPECT_TRUE(c.framesBeforeSync().empty());
}

TEST_F(FileTransferFixture, DownloadsReturnTheBytesAndRefuseOtherPaths) {
    TestClient& up = login("uploader");
    TestClient& down = login("downloader");
    const auto content = pattern(300000);
    // 300000 bytes is well under the 2 MiB limit, and the size is announced exactly.
    ASSERT_TRUE(up.send(upload("webp", static_cast<uint32_t>(content.size()), content)));
    const auto [ok, name] = uploadResult(up);
    ASSERT_EQ(ok, 1);

    const Download got = download(down, name);
    EXPECT_EQ(got.name, name);
    EXPECT_EQ(got.ok, 1);
    EXPECT_EQ(got.content, content);

    std::ofstream(ts.dir().file("nested/secret.png")) << "outside";
    std::ofstream((files / "a..png").string()) << "inside";
    std::filesystem::create_directories(files / "sub");
    std::ofstream((files / "sub" / "x.png").string()) << "below";
    // Every name here is refused, even "a..png", which does exist inside the directory. Also
    // refused are names that reach outside it or into a subdirectory (with either slash), an
    // absolute path, the empty name, "." and a directory, a missing file, and the real name
    // followed by a NUL byte and junk.
    const std::vector<std::string> names = {"a..png",
                                            "../secret.png",
                                            "..",
                                            "sub/x.png",
                                            "sub\\x.png",
                                            "/etc/passwd",
                                            "",
                                            ".",
                                            "sub",
                                            "missing.png",
                                            std::string(name + '\0' + "junk", name.size() + 5)};
    for (const std::string& refused : names) {
        SCOPED_TRACE(refused);
        const Download d = download(down, refused);
        // Even a refused download echoes the requested name exactly, the embedded NUL included.
        EXPECT_EQ(d.name, refused);
        EXPECT_EQ(d.ok, 0);
    }
}

TEST_F(FileTransferFixture, ProfileTextReachesEveryoneAndLaterClientLists) {
    TestClient& a = login("a");
    TestClient& b = login("b");
    ASSERT_TRUE(a.send(PacketWriter(kClientProfileText).writeString("hello there")));
    // The new profile text is broadcast to every logged-in client, including its author.
    for (TestClient* c : {&a, &b}) {
        auto f = c->waitFor(kClientProfileText);
        ASSERT_TRUE(f);
        PacketReader r = f->reader();
        EXPECT_EQ(r.readU32(), ids[0]);
        EXPECT_EQ(r.readString(), "hello there");
    }

    TestClient& late = login("late");
    bool found = false;
    // A client that logs in later finds the text in the client list of its login burst.
    for (const Frame& f : late.burst) {
        if (f.type != kClientList) continue;
        PacketReader r = f.reader();
        const uint32_t count = r.readU32();
        for (uint32_t i = 0; i < count; ++i) {
            const ClientInfo info = readClientInfo(r);
            if (info.clientId == ids[0]) found = info.profileText == "hello there";
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(FileTransferFixture, RequestsBeforeLoginAreIgnored) {
    TestClient c;
    ASSERT_TRUE(c.connect(ts.port()));
    ASSERT_TRUE(c.hello());
    ASSERT_TRUE(c.send(upload("png", 3, pattern(3))));
    ASSERT_TRUE(c.send(PacketWriter(kFileDownload).writeString("x.png")));
    ASSERT_TRUE(c.send(PacketWriter(kClientProfileText).writeString("early")));
    auto reply = c.auth("late-starter");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 0);
    // Had the early upload been handled, this one would take counter 1 and its answer would
    // not be the first.
    ASSERT_TRUE(c.send(upload("png", 3, pattern(3))));
    std::optional<Frame> f;
    // Reads frames until the upload answer, failing if any reply to the early download or profile
    // request turns up on the way.
    while ((f = c.readFrame()) && f->type != kFileUploadResult) {
        EXPECT_NE(f->type, kFileDownloadResult);
        EXPECT_NE(f->type, kClientProfileText);
    }
    ASSERT_TRUE(f);
    PacketReader r = f->reader();
    EXPECT_EQ(r.readU8(), 1);
    // The counter is still at 0, so the early upload stored nothing.
    EXPECT_EQ(r.readString(), std::to_string(kNow) + "_0.png");
}

namespace {

// One second on the injected clock, which counts in units of 1e-9 s.
constexpr int64_t kSecond = 1'000'000'000;
// Atomic because the server reads the clock while the test moves it forward.
std::atomic<int64_t> budgetNow{kSecond};
int64_t budgetClock() { return budgetNow.load(); }

}  // namespace

// Uploads count against the uploader's bytes per minute and the whole store's cap, in 4 KiB
// blocks; a refusal is the usual failure and leaves no file.
TEST(UploadBudgets, ABurstPastEitherBudgetIsRefusedAndStoresNothing) {
    TempDir dir;
    auto config = TestServer::baseConfig(dir);
    // Each uploader may send two 4 KiB blocks per minute, and the whole store may hold 1 MiB.
    config["server"]["files"] = {{"uploadBytesPerMinute", 2 * 4096}, {"maxTotalMiB", 1}};
    TestServer ts(config, ServerOptions{.clock = budgetClock});
    const auto files = dir.path() / "files";
    ts.server().fileStore().setDirectoryForTest(files);
    ASSERT_TRUE(ts.start());
    // Already there: all of the store but three blocks.
    std::filesystem::create_directories(files);
    // 1048576 − 3 × 4096 = 1036288 bytes, which leaves room for exactly three blocks.
    std::ofstream((files / "old.png").string()) << std::string((1u << 20) - 3 * 4096, 'o');
    TestClient a, b;
    ASSERT_NE(a.login(ts.port(), "a"), 0u);
    ASSERT_NE(b.login(ts.port(), "b"), 0u);

    // 4000 bytes rounds up to one 4096-byte block.
    const std::vector<uint8_t> image(4000, 0x42);  // one block each
    const auto burst = [&](TestClient& c, int count) {
        std::vector<std::string> answers;
        for (int i = 0; i < count; ++i) {
            c.send(PacketWriter(kFileUpload).writeString("png").writeU32(4000).writeBytes(image.data(), image.size()));
        }
        for (int i = 0; i < count; ++i) {
            auto f = c.waitFor(kFileUploadResult);
            if (!f) break;
            PacketReader r = f->reader();
            answers.push_back(r.readU8() == 1 ? "stored" : r.readString());
        }
        return answers;
    };
    // a stores two blocks, which uses up its per-minute budget, so its third upload is refused;
    // one block of store space is left. b stores that last block, and its second upload finds the
    // store full.
    EXPECT_EQ(burst(a, 3), (std::vector<std::string>{"stored", "stored", "Server write error"}));
    EXPECT_EQ(burst(b, 2), (std::vector<std::string>{"stored", "Server write error"}));  // the store is full
    EXPECT_TRUE(ts.logs().waitFor("is full (1 of 1 MiB); uploads are refused"));
    size_t stored = 0;
    // Counts the stored uploads, skipping the pre-filled file: 2 from a and 1 from b.
    for (const auto& entry : std::filesystem::directory_iterator(files)) stored += entry.path().filename() != "old.png";
    EXPECT_EQ(stored, 3u);

    // A minute on, a's budget is whole again, yet the store still has no room.
    budgetNow += 60 * kSecond;
    std::filesystem::remove(files / "old.png");  // until the operator makes some
    EXPECT_EQ(burst(a, 1), (std::vector<std::string>{"stored"}));
}

TEST(UploadBudgets, AWriteThatFailsHalfWayLeavesNoFile) {
    TempDir dir;
    FileStore store;
    store.setDirectoryForTest(dir.path() / "files");
    const std::vector<uint8_t> image(3000, 0x42);
    {
        // Holds the limit only within this scope. The 3000-byte write fails part way, and no
        // partial file is left behind.
        FileSizeLimit limit(1000);
        EXPECT_FALSE(store.store("png", image, 1).has_value());
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "files"));
    // The same store accepts the image once the limit is gone.
    EXPECT_TRUE(store.store("png", image, 1).has_value());  // and the room it had taken is free again
}
