// The client's proxy chosen from the system's answer, and when the system is asked at all.

#include "update/remote.h"
#include "update/system_proxy.h"

#include <gtest/gtest.h>

namespace {

using remote::AutoConfiguration;
using remote::ProxyChoice;
using Entry = remote::SystemProxyEntry;
using Type = remote::SystemProxyEntry::Type;
using Kind = remote::ProxyChoice::Kind;

std::string describe(const ProxyChoice& choice)
{
    switch (choice.kind) {
    case Kind::Direct: return "direct";
    case Kind::Proxy: return "proxy " + choice.proxy;
    case Kind::AutoConfiguration: return "script of entry " + std::to_string(choice.entry);
    }
    return "?";
}

TEST(SystemProxy, TheFirstUsableAnswerDecides)
{
    const Entry direct{Type::Direct, "", std::nullopt, ""};
    const Entry web{Type::Http, "proxy.example", 3128, ""};
    const Entry secure{Type::Https, "10.0.0.1", 8443, ""};
    const Entry socks{Type::Socks, "socks.example", 1080, ""};
    const Entry pac{Type::AutoConfigurationUrl, "", std::nullopt, "http://wpad/wpad.dat"};
    const Entry script{Type::AutoConfigurationScript, "", std::nullopt, "function FindProxyForURL(u, h) {}"};
    const Entry ftp{Type::Other, "ftp.example", 21, ""};
    const struct {
        const char* name;
        std::vector<Entry> entries;
        AutoConfiguration scripts;
        std::string expected;
    } cases[] = {
        {"nothing at all", {}, AutoConfiguration::Run, "direct"},
        {"none", {direct, web}, AutoConfiguration::Run, "direct"},
        {"web proxy", {web, direct}, AutoConfiguration::Run, "proxy http://proxy.example:3128"},
        {"secure web proxy speaks HTTP", {secure}, AutoConfiguration::Run, "proxy http://10.0.0.1:8443"},
        {"SOCKS resolves names itself", {socks}, AutoConfiguration::Run, "proxy socks5h://socks.example:1080"},
        {"IPv6 address in brackets", {{Type::Http, "fd00::1", 8080, ""}}, AutoConfiguration::Run,
         "proxy http://[fd00::1]:8080"},
        {"IPv6 address already in brackets", {{Type::Socks, "[::1]", 1080, ""}}, AutoConfiguration::Run,
         "proxy socks5h://[::1]:1080"},
        {"unknown types are passed over", {ftp, web}, AutoConfiguration::Run, "proxy http://proxy.example:3128"},
        {"a PAC file decides", {pac, web}, AutoConfiguration::Run, "script of entry 0"},
        {"an inline script decides", {ftp, script}, AutoConfiguration::Run, "script of entry 1"},
        {"a script's answer never leads to another", {pac, script, socks}, AutoConfiguration::Skip,
         "proxy socks5h://socks.example:1080"},
        {"a script without its location", {{Type::AutoConfigurationUrl, "", std::nullopt, ""}, web},
         AutoConfiguration::Run, "proxy http://proxy.example:3128"},
        {"no port", {{Type::Http, "a.example", std::nullopt, ""}, socks}, AutoConfiguration::Run,
         "proxy socks5h://socks.example:1080"},
        {"port 0", {{Type::Http, "a.example", 0, ""}}, AutoConfiguration::Run, "direct"},
        {"port 65536", {{Type::Http, "a.example", 65536, ""}}, AutoConfiguration::Run, "direct"},
        {"port 65535", {{Type::Http, "a.example", 65535, ""}}, AutoConfiguration::Run, "proxy http://a.example:65535"},
        {"no host", {{Type::Https, "", 8080, ""}}, AutoConfiguration::Run, "direct"},
        // A host that would change what the proxy address means is not a host.
        {"user part", {{Type::Http, "evil.example@proxy.example", 80, ""}}, AutoConfiguration::Run, "direct"},
        {"path", {{Type::Http, "proxy.example/x", 80, ""}}, AutoConfiguration::Run, "direct"},
        {"own port", {{Type::Http, "proxy.example:99", 80, ""}, web}, AutoConfiguration::Run,
         "proxy http://proxy.example:3128"},
        {"white space", {{Type::Socks, "proxy.example x", 80, ""}}, AutoConfiguration::Run, "direct"},
        {"brackets around a name", {{Type::Http, "[proxy.example]", 80, ""}}, AutoConfiguration::Run, "direct"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(remote::choose_proxy(c.entries, c.scripts)), c.expected) << c.name;
}

TEST(SystemProxy, TheSystemIsAskedOnceForTheBaseOnlyWhenNoVariableIsSet)
{
    using Env = std::map<std::string, std::string>;
    const struct {
        Env variables;
        bool asked;
    } cases[] = {
        {{}, true},
        {{{"HTTPS_PROXY", ""}, {"no_proxy", ""}}, true},
        {{{"https_proxy", "http://a:1"}}, false},
        {{{"ALL_PROXY", "socks5h://a:1"}}, false},
        {{{"http_proxy", "http://a:1"}}, false},
        {{{"NO_PROXY", "*"}}, false},
        {{{"no_proxy", "example.test"}}, false},
    };
    auto loop = remote::EventLoop::create();
    ASSERT_TRUE(loop.has_value());
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        remote::Options options{{}, base::Environment::from(c.variables)};
        options.system_proxy = [&](const std::string& url) {
            asked.push_back(url);
            return std::string("http://127.0.0.1:9");
        };
        ASSERT_TRUE(remote::Server::create("https://updates.example//", loop.value(), options).has_value());
        EXPECT_EQ(asked, c.asked ? std::vector<std::string>{"https://updates.example"} : std::vector<std::string>{})
            << (c.variables.empty() ? "no variables" : c.variables.begin()->first);
    }
}

} // namespace
