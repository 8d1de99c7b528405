#include "release/release_json.h"

#include <gtest/gtest.h>

namespace {

TEST(ReleaseJson, WhatIsWrittenReadsBackUnchanged)
{
    manifest::Latest latest;
    manifest::Release& r = latest.release.emplace();
    r.id = "r-1";
    r.version = "2.1 \"beta\"";
    r.build = 18446744073709551615ull;
    r.platform = "macos";
    r.arch = "x86_64";
    r.channel = "stable";
    r.notes = std::string("line\nnext\ttab \\ \x01\x1f\x7f й \xf0\x9f\x98\x80 \0 end", 33);
    r.published_at = "2024-05-01";
    r.size = 1;
    r.sha256 = std::string(64, 'a');
    r.signature = "c2ln";
    r.url = "/p";
    r.install = policy::Install::Button;
    latest.check_after = 0;
    latest.required = manifest::Required{5, policy::Calls::Wait, policy::Download::Other};

    const auto back = manifest::read_latest(release_tool::latest_json(latest));
    ASSERT_TRUE(back.has_value()) << back.error() << "\n" << release_tool::latest_json(latest);
    const manifest::Release& b = *back.value().release;
    EXPECT_EQ(b.version, r.version);
    EXPECT_EQ(b.build, r.build);
    EXPECT_EQ(b.notes, r.notes);
    EXPECT_EQ(b.published_at, r.published_at);
    EXPECT_EQ(b.url, r.url);
    EXPECT_EQ(b.install, r.install);
    EXPECT_EQ(back.value().check_after, 0u);
    EXPECT_EQ(back.value().required->after, 5u);
    EXPECT_EQ(back.value().required->calls, policy::Calls::Wait);

    const auto alone = manifest::read_latest("{\"release\":" + release_tool::release_json(r) + "}");
    ASSERT_TRUE(alone.has_value()) << alone.error();
    EXPECT_EQ(alone.value().release->notes, r.notes);
}

TEST(ReleaseJson, AbsentValuesAreLeftOut)
{
    manifest::Release r;
    r.install = policy::Install::Other;
    const std::string json = release_tool::release_json(r);
    for (const char* key : {"published_at", "url", "install"})
        EXPECT_EQ(json.find(key), std::string::npos) << key;
    EXPECT_EQ(release_tool::latest_json({}), "{\n  \"release\": null\n}\n");
}

} // namespace
