/*
 * Checks how the panel's password comes into being. On a first start the server draws a
 * 20-character password even with the panel disabled, stores it as the web_panel_password setting,
 * prints it once in a banner and logs it once. A second start on the same directory prints nothing
 * and accepts the stored password at login. A port already held by another socket leaves the
 * server running with no panel and two log lines that name that port.
 */
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "web/PanelSupport.h"

namespace Brimwell::Test {
namespace {

// Rebuilds the banner expected on stdout byte for byte, with 52 '=' above and below. It is
// searched as a substring, so other output may surround it.
std::string box(const std::string& password, uint16_t port) {
    const std::string rule(52, '=');
    const std::string p = std::to_string(port);
    return "\n  " + rule + "\n   WEB PANEL - ERSTMALIGES PASSWORT\n  " + rule + "\n   Passwort : " + password +
           "\n   Port     : " + p + "\n   URL      : http://localhost:" + p + "/\n" +
           "\n   Passwort in DB gespeichert - wird nicht erneut angezeigt.\n  " + rule + "\n\n";
}

TEST(PanelPassword, DrawnStoredAndShownOnceEvenWithThePanelOff) {
    TempDir dir;
    nlohmann::json config = TestServer::baseConfig(dir);
    config["server"]["webPanel"] = {{"enabled", false}, {"port", 9381}};
    std::string password;
    {
        TestServer ts(config);
        ::testing::internal::CaptureStdout();
        // Stdout is captured around start() because the banner is printed while starting.
        const bool started = ts.start();
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(started);
        EXPECT_EQ(ts.server().webPanel(), nullptr);
        password = ts.server().database()->GetSetting("web_panel_password", "");
        EXPECT_TRUE(std::regex_match(password, std::regex("[a-km-zA-HJ-NP-Z2-9!@#$%&]{20}"))) << password;
        EXPECT_NE(out.find(box(password, 9381)), std::string::npos) << out;
        EXPECT_EQ(ts.logs().count("[WebPanel] Passwort generiert und in DB hinterlegt (port=9381)"), 1u);
    }
    // The same dir means the same database and so the same stored password; port 0 lets the system
    // pick a port, which is read back below.
    config["server"]["webPanel"] = {{"enabled", true}, {"port", 0}};
    TestServer again(config);
    ::testing::internal::CaptureStdout();
    const bool started = again.start();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started);
    EXPECT_EQ(out.find("WEB PANEL"), std::string::npos);
    EXPECT_EQ(again.logs().count("Passwort generiert"), 0u);
    ASSERT_NE(again.server().webPanel(), nullptr);
    const uint16_t port = again.server().webPanel()->port();
    EXPECT_NE(
        httpExchange(port, request("POST", "/api/login", "password=" + formEncode(password))).header("Set-Cookie"), "");
}

TEST(PanelPassword, APortInUseLeavesTheServerRunningWithoutPanel) {
    TempDir dir;
    ListenError error = ListenError::None;
    // The socket stays listening for the whole test, so the panel's bind on the same port has to
    // fail.
    Socket taken = listenTcp(0, error);
    const uint16_t port = localPort(taken.fd());
    nlohmann::json config = TestServer::baseConfig(dir);
    config["server"]["webPanel"] = {{"enabled", true}, {"port", port}};
    TestServer ts(config);
    ASSERT_TRUE(ts.start());
    EXPECT_EQ(ts.server().webPanel(), nullptr);
    EXPECT_TRUE(ts.logs().waitFor("WebPanel: bind() failed on port " + std::to_string(port)));
    EXPECT_TRUE(
        ts.logs().waitFor("Web panel konnte nicht gestartet werden (port=" + std::to_string(port) + " belegt)"));
}

}  // namespace
}  // namespace Brimwell::Test
