#include "update/remote.h"

#include <gtest/gtest.h>

using remote::Failure;
using remote::Headers;

TEST(Remote, ContentRangeStart)
{
    const struct {
        std::string value;
        std::optional<std::uint64_t> start;
    } cases[] = {
        {"bytes 1000-1999/2000", 1000},
        {"bytes 1000 -1999/2000", 1000},
        {"bytes 0-0/1", 0},
        {"bytes +7-9/10", 7},
        {"bytes \t12\t", 12},
        {"bytes 18446744073709551615-", 18446744073709551615ull},
        {"bytes 18446744073709551616-", std::nullopt},
        {"bytes */2000", std::nullopt},
        {"Bytes 1000-1999/2000", std::nullopt},
        {"bytes  -5/10", std::nullopt},
        {"bytes ++1-2/3", std::nullopt},
        {"bytes -1-2/3", std::nullopt},
        {"bytes", std::nullopt},
        {"bytes 1\x80-2/3", std::nullopt},
        {"bytes 1-2/3\x01", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(remote::range_start({{"Content-Range", c.value}}), c.start) << c.value;

    EXPECT_EQ(remote::range_start({}), std::nullopt);
    EXPECT_EQ(remote::range_start({{"content-range", "bytes 5-6/7"}, {"Content-Range", "bytes 1-6/7"}}), 5u)
        << "the first header counts";
}

TEST(Remote, RetryAfterSeconds)
{
    const struct {
        std::string value;
        std::optional<std::uint64_t> seconds;
    } cases[] = {
        {"120", 120},
        {" +120\t", 120},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"1 2", std::nullopt},
        {"12\xc2\xa0", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(remote::retry_after({{"Retry-After", c.value}}), c.seconds) << c.value;
    EXPECT_EQ(remote::retry_after({{"retry-after", "5"}, {"Retry-After", "9"}}), 5u);
}

// Reply status and body through refusal_of and setup_error, as the user would see them.
TEST(Remote, RefusalsAndWhatTheUserSees)
{
    using Kind = base::SetupError::Kind;
    const struct {
        std::uint16_t status;
        Headers headers;
        std::string body;
        Failure failure;
        Kind kind;
        std::string detail;
    } cases[] = {
        {503, {{"Retry-After", "120"}}, "", Failure::busy(120), Kind::Offline, ""},
        {503, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "", Failure::busy(std::nullopt), Kind::Offline, ""},
        {429, {}, R"({"code":"slow_down"})", Failure::busy(std::nullopt), Kind::Offline, ""},
        {404, {}, R"({"code":"maintenance"})", Failure::not_found(), Kind::Rejected, "пакета нет на сервере"},
        {500, {}, R"({"code":"maintenance"})", Failure::other(500, "maintenance"), Kind::Rejected, "500 maintenance"},
        {500, {}, "<html>oops</html>", Failure::other(500, ""), Kind::Rejected, "500 "},
        {400, {}, R"({"code":7})", Failure::other(400, ""), Kind::Rejected, "400 "},
        {400, {}, R"(["code"])", Failure::other(400, ""), Kind::Rejected, "400 "},
        {418, {}, R"({"code":"a"} x)", Failure::other(418, ""), Kind::Rejected, "418 "},
        {302, {}, R"( {"other":1,"code":"moved"} )", Failure::other(302, "moved"), Kind::Rejected, "302 moved"},
    };
    for (const auto& c : cases) {
        const Failure failure = remote::refusal_of({c.status, c.headers, c.body});
        EXPECT_EQ(failure, c.failure) << c.status << " " << c.body;
        const base::SetupError error = remote::setup_error(failure);
        EXPECT_EQ(error.kind(), c.kind) << c.status << " " << c.body;
        EXPECT_EQ(error.text(), c.detail) << c.status << " " << c.body;
    }
}

TEST(Remote, SetupErrorOfLocalAndTransportFailures)
{
    EXPECT_EQ(remote::setup_error(remote::offline({"Connection refused"})), base::SetupError::offline());
    EXPECT_EQ(remote::setup_error(Failure::other(0, "пакет длиннее, чем обещан")),
              base::SetupError::rejected("пакет длиннее, чем обещан"));
    EXPECT_EQ(remote::setup_error(Failure::other(200, "ответ не разобран: x")),
              base::SetupError::rejected("200 ответ не разобран: x"));
}

TEST(Remote, ReadReplyReadsSuccessBodiesWithTheGivenReader)
{
    const std::function<base::Result<int, std::string>(std::string_view)> reader =
        [](std::string_view body) -> base::Result<int, std::string> {
        if (body == "1")
            return 1;
        return base::fail(std::string("EOF while parsing a value at line 1 column 0"));
    };
    EXPECT_EQ(remote::read_reply(remote::Reply{204, {}, "1"}, reader).value(), 1);
    EXPECT_EQ(remote::read_reply(remote::Reply{200, {}, ""}, reader).error(),
              Failure::other(200, "ответ не разобран: EOF while parsing a value at line 1 column 0"));
    EXPECT_EQ(remote::read_reply(remote::Reply{503, {{"Retry-After", "3"}}, "1"}, reader).error(), Failure::busy(3));
}

TEST(Remote, ProxiesFromTheEnvironmentInTheirOrder)
{
    using Env = std::map<std::string, std::string>;
    const struct {
        Env variables;
        remote::ProxySettings expected;
    } cases[] = {
        {{}, {"", ""}},
        {{{"HTTPS_PROXY", "a:1"}, {"https_proxy", "b:1"}, {"ALL_PROXY", "c:1"}, {"HTTP_PROXY", "d:1"}}, {"a:1", ""}},
        {{{"HTTPS_PROXY", ""}, {"https_proxy", "b:1"}, {"ALL_PROXY", "c:1"}}, {"b:1", ""}},
        {{{"all_proxy", "c:1"}, {"http_proxy", "e:1"}}, {"c:1", ""}},
        {{{"ALL_PROXY", "c:1"}, {"all_proxy", "f:1"}}, {"c:1", ""}},
        {{{"http_proxy", "e:1"}, {"no_proxy", "localhost"}}, {"e:1", "localhost"}},
        {{{"HTTP_PROXY", "d:1"}, {"http_proxy", "e:1"}, {"NO_PROXY", "*"}, {"no_proxy", "x"}}, {"d:1", "*"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(remote::proxy_from_environment(base::Environment::from(c.variables)), c.expected)
            << c.expected.proxy;
}

TEST(Remote, BaseLosesEveryTrailingSlash)
{
    auto loop = remote::EventLoop::create();
    ASSERT_TRUE(loop.has_value());
    const struct {
        std::string given, base;
    } cases[] = {
        {"https://h", "https://h"},
        {"https://h/", "https://h"},
        {"https://h//", "https://h"},
        {"https://h/a/", "https://h/a"},
        {"///", ""},
    };
    for (const auto& c : cases) {
        auto server = remote::Server::create(c.given, loop.value());
        ASSERT_TRUE(server.has_value()) << server.error();
        EXPECT_EQ(server.value()->base(), c.base);
    }
    EXPECT_EQ(remote::user_agent(), "Vantoria-Desktop/0.7.241");
}
