// What the server writes to disk: replaced whole or not at all, and readable by its own user only.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/Config.h"
#include "base/Files.h"
#include "support/Files.h"
#include "support/LoggedInServer.h"
#include "support/TempDir.h"
#include "support/Wire.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

unsigned modeOf(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

// Entries of `dir` other than `keep`: temporary files left behind show up here.
size_t othersIn(const std::filesystem::path& dir, const std::string& keep) {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) n += entry.path().filename() != keep;
    return n;
}

// A umask that would let others read, so the modes seen are the server's own choice.
class PermissiveUmask {
public:
    PermissiveUmask() : old_(::umask(022)) {}
    ~PermissiveUmask() { ::umask(old_); }

private:
    mode_t old_;
};

}  // namespace

TEST(Files, AReplacedFileIsTheOldOneOrTheNewOneWhole) {
    TempDir dir;
    const std::string path = dir.file("server.json");
    ASSERT_TRUE(replaceFileAtomically(path, "first"));
    EXPECT_EQ(readFile(path), "first");
    EXPECT_EQ(modeOf(path), 0600u);

    // An operator's mode is kept.
    std::filesystem::permissions(path, std::filesystem::perms(0640));
    ASSERT_TRUE(replaceFileAtomically(path, "second, longer"));
    EXPECT_EQ(readFile(path), "second, longer");
    EXPECT_EQ(modeOf(path), 0640u);

    // The write fails half-way: the old file stays whole and no temporary file remains.
    {
        FileSizeLimit limit(100);
        EXPECT_FALSE(replaceFileAtomically(path, std::string(1000, 'x')));
        EXPECT_EQ(errno, EFBIG);
    }
    EXPECT_EQ(readFile(path), "second, longer");
    EXPECT_EQ(othersIn(dir.path(), "server.json"), 0u);

    // No folder to put the temporary file in: nothing happens.
    EXPECT_FALSE(replaceFileAtomically(dir.file("missing/server.json"), "x"));
}

TEST(Files, TheGeneratedConfigurationIsPrivate) {
    PermissiveUmask umask;
    TempDir dir;
    Config config;
    ASSERT_TRUE(loadConfigOrGenerateDefault(config, dir.file("server.json"), [] { return std::string(32, 'a'); }));
    EXPECT_EQ(modeOf(dir.file("server.json")), 0600u);
    EXPECT_EQ(othersIn(dir.path(), "server.json"), 0u);
}

// Log, databases (with SQLite's -wal and -shm), the upload folder and its files, the rewritten
// configuration: all the server's user's only.
TEST(Files, EverythingTheServerCreatesIsPrivate) {
    PermissiveUmask umask;
    TempDir dir;
    auto config = TestServer::baseConfig(dir);
    config["server"]["dbPath"] = dir.file("data/deep/server.db");
    config["virtualServers"] = {{{"id", 1}, {"name", "VS"}}};
    TestServer ts(config);
    ts.server().fileStore().setDirectoryForTest(dir.path() / "files");
    ASSERT_TRUE(ts.start());
    TestClient c;
    ASSERT_NE(c.login(ts.port(), "uploader"), 0u);
    const std::vector<uint8_t> image(10, 7);
    ASSERT_TRUE(c.send(PacketWriter(kFileUpload).writeString("png").writeU32(10).writeBytes(image.data(), 10)));
    auto uploaded = c.waitFor(kFileUploadResult);
    ASSERT_TRUE(uploaded);
    PacketReader r = uploaded->reader();
    ASSERT_EQ(r.readU8(), 1);
    const std::string name = r.readString();
    VirtualServerConfig second;
    second.id = 2;
    second.name = "Second";
    second.dbPath = dir.file("second/vs2.db");
    ASSERT_TRUE(ts.server().createVirtualServer(second));
    const std::string configPath = ts.dir().file("server.json");
    std::filesystem::permissions(configPath, std::filesystem::perms(0644));
    ts.server().saveVServersToConfig();

    for (const char* folder : {"data", "data/deep", "files", "second"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(modeOf(dir.path() / folder), 0700u);
    }
    const std::string files[] = {
        "brimwell.log",  "data/deep/server.db", "data/deep/server.db-wal", "data/deep/server.db-shm",
        "second/vs2.db", "files/" + name};
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        EXPECT_EQ(modeOf(dir.path() / file), 0600u);
    }
    EXPECT_EQ(modeOf(configPath), 0644u);  // the operator's own file keeps its mode
    EXPECT_NE(readFile(configPath).find("\"Second\""), std::string::npos);
}
