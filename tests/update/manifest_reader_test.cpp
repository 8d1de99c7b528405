#include "update/manifest.h"

#include <gtest/gtest.h>

namespace {

using manifest::Latest;

// A complete release object with the given fields replaced ("" removes the field entirely).
std::string release_object(std::map<std::string, std::string> changes = {})
{
    std::vector<std::pair<std::string, std::string>> fields = {
        {"id", R"("r-512")"},
        {"version", R"("2.1.0")"},
        {"build", "210"},
        {"platform", R"("macos")"},
        {"arch", R"("x86_64")"},
        {"channel", R"("stable")"},
        {"notes", R"("Fixes")"},
        {"published_at", R"("2024-05-01")"},
        {"size", "140000000"},
        {"sha256", R"("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")"},
        {"signature", R"("c2ln")"},
        {"url", R"("/p/r-512.zip")"},
        {"install", R"("start")"},
    };
    std::string text = "{";
    for (const auto& [key, value] : fields) {
        const auto change = changes.find(key);
        const std::string& v = change == changes.end() ? value : change->second;
        if (v.empty())
            continue;
        text += (text.size() > 1 ? "," : "") + ("\"" + key + "\":") + v;
    }
    return text + "}";
}

std::string reply(const std::string& release) { return R"({"release":)" + release + "}"; }

std::string error_of(std::string_view body)
{
    auto result = manifest::read_latest(body);
    return result.has_value() ? std::string("<ok>") : result.error();
}

TEST(ReadLatest, CompleteReplyReadsEveryField)
{
    const auto result = manifest::read_latest(
        R"({"release":)" + release_object()
        + R"(, "check_after": 3600, "required": {"after": 7, "calls": "wait", "download": "ready"}})");
    ASSERT_TRUE(result.has_value()) << result.error();
    const Latest& latest = result.value();
    ASSERT_TRUE(latest.release);
    const manifest::Release& r = *latest.release;
    EXPECT_EQ(r.id, "r-512");
    EXPECT_EQ(r.version, "2.1.0");
    EXPECT_EQ(r.build, 210u);
    EXPECT_EQ(r.platform, "macos");
    EXPECT_EQ(r.arch, "x86_64");
    EXPECT_EQ(r.channel, "stable");
    EXPECT_EQ(r.notes, "Fixes");
    EXPECT_EQ(r.published_at, "2024-05-01");
    EXPECT_EQ(r.size, 140000000u);
    EXPECT_EQ(r.sha256, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    EXPECT_EQ(r.signature, "c2ln");
    EXPECT_EQ(r.url, "/p/r-512.zip");
    EXPECT_EQ(r.install, policy::Install::Start);
    EXPECT_EQ(latest.check_after, 3600u);
    ASSERT_TRUE(latest.required);
    EXPECT_EQ(latest.required->after, 7u);
    EXPECT_EQ(latest.required->calls, policy::Calls::Wait);
    EXPECT_EQ(latest.required->download, policy::Download::Ready);
}

TEST(ReadLatest, AbsentAndNullFieldsTakeTheirDefaults)
{
    for (const char* body : {"{}", R"({"release":null})", " \r\n\t{ } \n", R"({"release":null,"check_after":null,"required":null})"}) {
        const auto result = manifest::read_latest(body);
        ASSERT_TRUE(result.has_value()) << body << ": " << result.error();
        EXPECT_FALSE(result.value().release) << body;
        EXPECT_FALSE(result.value().check_after) << body;
        EXPECT_FALSE(result.value().required) << body;
    }

    const auto minimal = manifest::read_latest(
        reply(release_object({{"notes", ""}, {"published_at", ""}, {"url", ""}, {"install", ""}})));
    ASSERT_TRUE(minimal.has_value()) << minimal.error();
    const manifest::Release& r = *minimal.value().release;
    EXPECT_EQ(r.notes, "");
    EXPECT_FALSE(r.published_at);
    EXPECT_FALSE(r.url);
    EXPECT_EQ(r.install, policy::Install::Other);

    const auto zero_size = manifest::read_latest(reply(release_object({{"size", "0"}})));
    ASSERT_TRUE(zero_size.has_value()) << zero_size.error();
    EXPECT_EQ(zero_size.value().release->size, 0u);

    const auto nulls = manifest::read_latest(reply(release_object({{"published_at", "null"}, {"url", "null"}})));
    ASSERT_TRUE(nulls.has_value()) << nulls.error();
    EXPECT_FALSE(nulls.value().release->published_at);
    EXPECT_FALSE(nulls.value().release->url);

    for (const char* required : {"{}", "[]"}) {
        const auto result = manifest::read_latest(std::string(R"({"required":)") + required + "}");
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result.value().required->after, 0u);
        EXPECT_EQ(result.value().required->calls, policy::Calls::Other);
        EXPECT_EQ(result.value().required->download, policy::Download::Other);
    }
}

TEST(ReadLatest, PolicyStringsCompareExactly)
{
    const struct {
        const char* install;
        policy::Install expected;
    } installs[] = {
        {R"("start")", policy::Install::Start}, {R"("button")", policy::Install::Button},
        {R"("Start")", policy::Install::Other}, {R"(" start")", policy::Install::Other},
        {R"("")", policy::Install::Other},      {R"("st\u0061rt")", policy::Install::Start},
    };
    for (const auto& c : installs) {
        const auto result = manifest::read_latest(reply(release_object({{"install", c.install}})));
        ASSERT_TRUE(result.has_value()) << c.install << ": " << result.error();
        EXPECT_EQ(result.value().release->install, c.expected) << c.install;
    }
    const auto calls = manifest::read_latest(R"({"required":{"calls":"wait ","download":"Ready"}})");
    ASSERT_TRUE(calls.has_value());
    EXPECT_EQ(calls.value().required->calls, policy::Calls::Other);
    EXPECT_EQ(calls.value().required->download, policy::Download::Other);
}

TEST(ReadLatest, UnknownKeysAreSkippedAtAnyLevel)
{
    const std::string release = release_object();
    const std::string with_extra = release.substr(0, release.size() - 1)
        + R"(,"extra":{"deep":[1,{"x":null},[[]]],"id":"not this one"},"more":[{"release":5}]})";
    const auto result = manifest::read_latest(R"({"future":{"release":{"id":1}},"release":)" + with_extra
                                              + R"(,"also":[true,false,null,-1.5e3,"s"],"required":{"x":{}}})");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result.value().release->id, "r-512");
    ASSERT_TRUE(result.value().required);

    EXPECT_EQ(error_of(R"({"extra":[1,2,}],"release":null})"), "expected value at line 1 column 15");
    // Skipped values count towards the nesting limit like any other.
    EXPECT_EQ(error_of(R"({"x":)" + std::string(200, '[')), "recursion limit exceeded at line 1 column 133");
}

TEST(ReadLatest, RecordMessagesAndPositions)
{
    // The release object closes at the second last byte of these replies.
    const std::string without_id_and_version = reply(release_object({{"id", ""}, {"version", ""}}));
    const std::string without_signature = reply(release_object({{"signature", ""}}));
    const struct {
        std::string body;
        std::string error;
    } cases[] = {
        // missing fields: the first in declaration order, found when the object closes
        {without_id_and_version,
         "missing field `id` at line 1 column " + std::to_string(without_id_and_version.size() - 1)},
        {without_signature, "missing field `signature` at line 1 column " + std::to_string(without_signature.size() - 1)},
        {R"({"release":{}})", "missing field `id` at line 1 column 13"},
        // duplicates, found at the second key, whatever the first value was
        {R"({"release":null,"release":null})", "duplicate field `release` at line 1 column 25"},
        {R"({"required":{"after":1,"after":1}})", "duplicate field `after` at line 1 column 30"},
        // wrong types, each found at the end of the offending value
        {R"({"release":{"id":5}})", "invalid type: integer `5`, expected a string at line 1 column 18"},
        {R"({"release":{"id":null}})", "invalid type: null, expected a string at line 1 column 21"},
        {R"({"release":{"id":{}}})", "invalid type: map, expected a string at line 1 column 18"},
        {R"({"release":{"id":["a"]}})", "invalid type: sequence, expected a string at line 1 column 18"},
        {R"({"release":{"notes":null}})", "invalid type: null, expected a string at line 1 column 24"},
        {R"({"release":{"install":null}})", "invalid type: null, expected a string at line 1 column 26"},
        {R"({"release":{"url":true}})", "invalid type: boolean `true`, expected a string at line 1 column 22"},
        {R"({"release":{"size":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
        {R"({"release":{"size":1.5}})", "invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
        {R"({"release":{"size":1e3}})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 22"},
        {R"({"release":{"size":"5"}})", "invalid type: string \"5\", expected u64 at line 1 column 22"},
        {R"({"release":{"size":18446744073709551616}})",
         "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 39"},
        {R"({"check_after":-9223372036854775808})",
         "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 35"},
        {R"({"required":{"after":null}})", "invalid type: null, expected u64 at line 1 column 25"},
        {R"({"required":{"calls":false}})", "invalid type: boolean `false`, expected a string at line 1 column 26"},
        {R"({"release":"r-1"})", "invalid type: string \"r-1\", expected struct Release at line 1 column 16"},
        {R"({"release":0})", "invalid type: integer `0`, expected struct Release at line 1 column 12"},
        {R"({"required":true})", "invalid type: boolean `true`, expected struct Required at line 1 column 16"},
        {"null", "invalid type: null, expected struct Latest at line 1 column 4"},
        {R"("a\"b\\c\n")", R"(invalid type: string "a\"b\\c\n", expected struct Latest at line 1 column 11)"},
        {"\n\n  42 ", "invalid type: integer `42`, expected struct Latest at line 3 column 4"},
        // array forms
        {"[]", "invalid length 0, expected struct Latest with 3 elements at line 1 column 2"},
        {R"([null,1,{},2])", "trailing characters at line 1 column 12"},
        {R"({"release":["r","v",1,"macos","x86_64","stable","n",null]})",
         "invalid length 8, expected struct Release with 13 elements at line 1 column 57"},
        {R"({"release":["r","v",1,"macos","x86_64","stable"]})",
         "invalid length 6, expected struct Release with 13 elements at line 1 column 48"},
        {R"({"release":["r","v",1,"macos","x86_64","stable","","",1,"s","g",null,"start",0]})",
         "trailing characters at line 1 column 78"},
        {R"({"release":[5]})", "invalid type: integer `5`, expected a string at line 1 column 13"},
        // the body holds exactly one value
        {R"({} {})", "trailing characters at line 1 column 4"},
        {"{}\n\nx", "trailing characters at line 3 column 1"},
        {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.body), c.error) << c.body;
}

TEST(ReadLatest, ArrayFormsFillTrailingDefaults)
{
    const auto twelve = manifest::read_latest(
        R"({"release":["r-1","1.0",7,"macos","x86_64","stable","n",null,10,"ab","c2ln","/x"]})");
    ASSERT_TRUE(twelve.has_value()) << twelve.error();
    const manifest::Release& r = *twelve.value().release;
    EXPECT_EQ(r.id, "r-1");
    EXPECT_EQ(r.build, 7u);
    EXPECT_EQ(r.size, 10u);
    EXPECT_EQ(r.url, "/x");
    EXPECT_EQ(r.install, policy::Install::Other);

    const auto latest = manifest::read_latest(R"([null])");
    ASSERT_TRUE(latest.has_value()) << latest.error();
    EXPECT_FALSE(latest.value().release);
    EXPECT_FALSE(latest.value().required);

    const auto full = manifest::read_latest(R"([null, 60, [5, "wait"]])");
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full.value().check_after, 60u);
    EXPECT_EQ(full.value().required->after, 5u);
    EXPECT_EQ(full.value().required->calls, policy::Calls::Wait);
    EXPECT_EQ(full.value().required->download, policy::Download::Other);
}

TEST(ReadLatest, StringsAreUnescapedAndOwned)
{
    std::string body = reply(release_object({{"version", R"("2.1 \"\u00e9\ud83d\ude00\/\t")"}}));
    auto result = manifest::read_latest(body);
    std::fill(body.begin(), body.end(), 'x');
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result.value().release->version, "2.1 \"\xC3\xA9\xF0\x9F\x98\x80/\t");
    EXPECT_EQ(result.value().release->id, "r-512");
}

TEST(ReadAnyJson, AcceptsEveryKindOfValueAndRefusesTheMalformed)
{
    for (const char* body : {"{}", "[]", "0", "-1.5e-3", "\"x\"", "true", "null", R"({"code":"x","a":[{}]})"})
        EXPECT_TRUE(manifest::read_any_json(body).has_value()) << body;
    const auto result = manifest::read_any_json("<html>");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "expected value at line 1 column 1");
}

} // namespace
