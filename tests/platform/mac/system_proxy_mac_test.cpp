// The system's proxy settings under the recording runtime: what the layer asks CFNetwork, how it
// runs proxy scripts, and what it makes of the answers.

#include "platform/mac/cf_test_support.h"
#include "update/system_proxy.h"

#include <gtest/gtest.h>

namespace {

using cf_testing::CoreFoundationTest;
using Script = cf_double::NetworkScript::Script;

using SystemProxyMac = CoreFoundationTest;

// The origin and the proxy entries from which the tests build their scripted networks. A test puts
// a network in place and asks the layer for the origin's proxy. It then compares the answer with
// what the doubles recorded: URLs asked about, run loop waits, and sources made and invalidated.
const std::string k_origin = "https://updates.example:8443";
const cf_double::ProxyEntry k_web{"kCFProxyTypeHTTP", "proxy.example", 3128, ""};
// The address is given bare, and the expected proxy URL puts it in brackets so that its colons are
// not taken for the port. The scheme expected is still http.
const cf_double::ProxyEntry k_secure{"kCFProxyTypeHTTPS", "fd00::7", 8443, ""};
const cf_double::ProxyEntry k_socks{"kCFProxyTypeSOCKS", "socks.example", 1080, ""};
const cf_double::ProxyEntry k_none{"kCFProxyTypeNone", "", std::nullopt, ""};
// The last field holds the address of the script, and for k_inline the script's own text. Neither
// entry has a host or port, as these come from the script's answer.
const cf_double::ProxyEntry k_pac{"kCFProxyTypeAutoConfigurationURL", "", std::nullopt, "http://wpad/wpad.dat"};
const cf_double::ProxyEntry k_inline{"kCFProxyTypeAutoConfigurationJavaScript", "", std::nullopt,
                                     "function FindProxyForURL(url, host) { return \"PROXY p:1\"; }"};

TEST_F(SystemProxyMac, TheFirstUsableAnswerOfTheSystemOrItsScriptIsTheProxy)
{
    // The network's fields are, in order, whether settings are missing, the system's entries, the
    // exception list, how a script behaves and what it answers. In the failing script cases k_web
    // follows the script and is also its scripted answer, so an empty result shows that neither
    // was used.
    const struct {
        const char* name;
        cf_double::NetworkScript network;
        std::string expected;
        std::size_t questions; // how often the system was asked for the origin
    } cases[] = {
        {"no settings", {true, {k_web}, {}, Script::Answers, {}}, "", 0},
        {"no proxy", {false, {k_none}, {}, Script::Answers, {}}, "", 1},
        {"web proxy", {false, {k_web, k_socks}, {}, Script::Answers, {}}, "http://proxy.example:3128", 1},
        {"secure web proxy at an IPv6 address", {false, {k_secure}, {}, Script::Answers, {}}, "http://[fd00::7]:8443", 1},
        {"SOCKS", {false, {k_socks}, {}, Script::Answers, {}}, "socks5h://socks.example:1080", 1},
        {"origin on the exception list", {false, {k_web}, {"updates.example"}, Script::Answers, {}}, "", 1},
        {"another host on the exception list", {false, {k_web}, {"intranet.example"}, Script::Answers, {}},
         "http://proxy.example:3128", 1},
        {"PAC file answers", {false, {k_pac}, {}, Script::Answers, {k_socks, k_web}}, "socks5h://socks.example:1080", 2},
        {"PAC file says direct", {false, {k_pac}, {}, Script::Answers, {k_none, k_web}}, "", 2},
        {"PAC file fails", {false, {k_pac, k_web}, {}, Script::Fails, {k_web}}, "", 2},
        {"PAC file times out", {false, {k_pac, k_web}, {}, Script::TimesOut, {k_web}}, "", 2},
        {"PAC file names another script", {false, {k_pac}, {}, Script::Answers, {k_inline}}, "", 2},
        {"inline script answers", {false, {k_inline}, {}, Script::Answers, {k_web}}, "http://proxy.example:3128", 2},
        {"inline script fails", {false, {k_inline, k_web}, {}, Script::Fails, {k_web}}, "", 2},
    };
    for (const auto& c : cases) {
        // The counts below are for one case alone, so the records must start anew each time.
        next_case();
        cf_double::network() = c.network;
        EXPECT_EQ(remote::system_proxy_for(k_origin), c.expected) << c.name;
        // Checks the number of questions and their text together. A script case asks twice about
        // the same origin, once for the system's entries and once for the script.
        EXPECT_EQ(cf_double::asked_urls(), std::vector<std::string>(c.questions, k_origin)) << c.name;
        // A source left valid could still call back after the layer has returned.
        EXPECT_EQ(cf_double::sources_invalidated(), cf_double::sources_made()) << c.name;
        EXPECT_TRUE(all_released()) << c.name;
    }
}

TEST_F(SystemProxyMac, AFetchedScriptRunsInAPrivateModeForAFewSecondsAtMost)
{
    for (const Script script : {Script::Answers, Script::Fails, Script::TimesOut}) {
        next_case();
        cf_double::network() = {false, {k_pac}, {}, script, {k_web}};
        // The result is ignored, as the test above covers it; only the waiting matters here.
        remote::system_proxy_for(k_origin);
        const auto runs = cf_double::runs();
        // front() and back() below need at least one run.
        ASSERT_FALSE(runs.empty());
        for (const auto& run : runs) {
            // Waiting in the default or common modes would let the application's other sources and
            // timers fire in the middle of the lookup.
            EXPECT_NE(run.mode, "kCFRunLoopDefaultMode");
            EXPECT_NE(run.mode, "kCFRunLoopCommonModes");
            EXPECT_EQ(run.mode, runs.front().mode);
            EXPECT_GT(run.seconds, 0.0);
            // The bound holds for each run by itself, not for their sum.
            EXPECT_LE(run.seconds, 5.0);
        }
        // An answer ends the wait at once; silence lasts until the bound.
        EXPECT_EQ(runs.back().stopped, script != Script::TimesOut);
        // Once the layer has returned, the script's callback can no longer come.
        EXPECT_EQ(cf_double::sources_made(), 1u);
        EXPECT_EQ(cf_double::sources_invalidated(), 1u);
        EXPECT_TRUE(all_released());
    }
}

TEST_F(SystemProxyMac, AnAddressTheSystemCannotReadIsDirect)
{
    // A usable proxy is set up, so the empty answer can only come from the address.
    cf_double::network() = {false, {k_web}, {}, Script::Answers, {}};
    // The space makes this an invalid URL. The layer has to give up before asking the system,
    // which the empty list of questions confirms.
    EXPECT_EQ(remote::system_proxy_for("https://updates example"), "");
    EXPECT_TRUE(cf_double::asked_urls().empty());
    EXPECT_TRUE(all_released());
}

} // namespace
