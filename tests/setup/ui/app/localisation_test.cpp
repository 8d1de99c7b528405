/*
 * Checks the text tables and the functions that turn a key, placeholder values or a byte count
 * into the words on screen. The lookup tests choose a language first and then compare whole
 * strings, so a changed wording in the asset files has to be changed here too. The chosen language
 * is shared by the whole process and is not put back afterwards. The parsing and placeholder tests
 * pass their own input and do not depend on it. The last test does its work in a child process and
 * reports through the exit code.
 */
#include "setup/config.h"
#include "setup/ui/app/localisation.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// A file that cannot be opened gives an empty string rather than an error. That parses to an empty
// table, so the key count in the test below is what catches a missing asset.
std::string read_asset(const std::string& name)
{
    std::ifstream in(std::string(VANTORIA_SOURCE_DIR) + "/assets/text/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<std::string> keys(const app::TextTable& table)
{
    std::vector<std::string> out;
    for (const auto& [key, text] : table)
        out.push_back(key);
    return out;
}

} // namespace

TEST(TextTables, BothLanguagesHaveTheSameKeys)
{
    const app::TextTable en = app::parse_text_table(read_asset("en.json"));
    const app::TextTable ru = app::parse_text_table(read_asset("ru.json"));
    // Without the fixed count, two tables that both failed to load would compare equal. Adding or
    // removing a text means changing this number along with both asset files.
    EXPECT_EQ(en.size(), 28u);
    EXPECT_EQ(keys(en), keys(ru));
}

TEST(Text, LooksUpTheStoredLanguage)
{
    setup::set_language_for_testing("en");
    EXPECT_EQ(app::text("progress.title"), "Installing Vantoria\u2026");
    EXPECT_EQ(app::text("error.install_title"), "Couldn't install Vantoria");
    setup::set_language_for_testing("ru");
    EXPECT_EQ(app::text("progress.title"), "Устанавливаем Vantoria\u2026");
    EXPECT_EQ(app::text("menu.quit"), "Завершить установку");
}

TEST(Text, UnknownKeyIsEmptyInEveryLanguage)
{
    for (const char* language : {"en", "ru"}) {
        setup::set_language_for_testing(language);
        EXPECT_EQ(app::text("no.such.key"), "") << language;
        EXPECT_EQ(app::text(""), "") << language;
    }
}

TEST(TextWith, FillsTheTablePlaceholders)
{
    setup::set_language_for_testing("en");
    EXPECT_EQ(app::text_with("progress.downloading", {{"version", "2.1.0"}, {"done", "12 MB"}, {"total", "140 MB"}}),
              "Downloading Vantoria 2.1.0 \u2014 12 MB of 140 MB");
    // A placeholder with no value given stays in the text, braces included.
    EXPECT_EQ(app::text_with("error.io", {}), "Couldn't write the files: {detail}");
    EXPECT_EQ(app::text_with("error.old_system", {{"version", "13.0"}}),
              "This version of Vantoria needs macOS 13.0 or later.");
    setup::set_language_for_testing("ru");
    // An empty value still counts as a value: the placeholder disappears and the spaces on both
    // sides of it remain, hence two before the dash.
    EXPECT_EQ(app::text_with("progress.downloading", {{"version", ""}, {"done", "1"}, {"total", "2"}}),
              "Скачиваем Vantoria  \u2014 1 из 2");
}

TEST(FillPlaceholders, PlainLeftToRightReplacement)
{
    using P = app::Placeholder;
    // Pairs are applied one after another over the whole text. With a = "{b}" and b = "y", "{a}
    // {b}" first becomes "{b} {b}" and then "y y". Within one pair the search goes on behind the
    // inserted value; otherwise a = "{a}{a}" would never come to an end.
    const struct {
        const char* text;
        std::vector<P> values;
        const char* expected;
    } cases[] = {
        {"{a} and {a}", {{"a", "x"}}, "x and x"},
        {"{a}", {{"b", "x"}}, "{a}"},                       // a pair without its placeholder
        {"{a} {b}", {{"a", "{b}"}, {"b", "y"}}, "y y"},     // later pairs see earlier values
        {"{a} {b}", {{"b", "{a}"}, {"a", "y"}}, "y y"},
        {"{a}", {{"a", "{a}{a}"}}, "{a}{a}"},               // no replacement inside a value
        {"{{a}}", {{"a", "x"}}, "{x}"},                     // braces have no escape
        {"{a", {{"a", "x"}}, "{a"},
        {"{}", {{"", "empty"}}, "empty"},
        {"", {{"a", "x"}}, ""},
        {"{A}", {{"a", "x"}}, "{A}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::fill_placeholders(c.text, c.values), c.expected) << c.text;
}

TEST(SizeText, WholeMegabytesRoundedUp)
{
    setup::set_language_for_testing("en");
    // One MB is 1048576 bytes, and a single byte more starts the next one. The largest 64-bit
    // count must give 2^44 MB: rounding up by adding 1048575 before the division would wrap around
    // and give 0.
    const struct {
        std::uint64_t bytes;
        const char* expected;
    } cases[] = {
        {0, "0 MB"},
        {1, "1 MB"},
        {1048575, "1 MB"},
        {1048576, "1 MB"},
        {1048577, "2 MB"},
        {1500ull * 1048576, "1500 MB"},
        {~0ull, "17592186044416 MB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::size_text(c.bytes), c.expected) << c.bytes;
}

TEST(SizeText, RussianKeepsNumberAndUnitTogether)
{
    setup::set_language_for_testing("ru");
    // The separator is a no-break space, so a line cannot wrap between the number and its unit.
    EXPECT_EQ(app::size_text(5242880), "5\u00a0МБ");
}

TEST(ParseTextTable, UnreadableDocumentsGiveAnEmptyTable)
{
    // One bad entry discards the whole table: in the fifth case the good "a" is lost because "b"
    // is a number. The byte 0xff can never occur in UTF-8.
    const char* unreadable[] = {
        "",
        "{",
        "[\"a\"]",
        "\"a\"",
        "{\"a\": \"x\", \"b\": 1}",
        "{\"a\": null}",
        "{\"a\": {\"b\": \"c\"}}",
        "{\"a\": \"\xff\"}",
        "{\"a\": \"x\"} trailing",
    };
    for (const char* json : unreadable)
        EXPECT_TRUE(app::parse_text_table(json).empty()) << json;
}

TEST(ParseTextTable, LaterDuplicateWinsAndEscapesDecode)
{
    const app::TextTable table =
        app::parse_text_table(R"({"a": "first", "b": "\u2014\u0000!", "a": "second"})");
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at("a"), "second");
    // The length is given because a plain C string would end at the NUL. The dash takes three
    // bytes in UTF-8, and the NUL and "!" make five.
    EXPECT_EQ(table.at("b"), std::string("\u2014\0!", 5));
}

// The tables are built on the first lookup; several threads may make it at once. The lookups run
// in a fresh process (the test binary started again for this test alone), where no other test
// has built the tables before.
TEST(Text, ConcurrentFirstLookups)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto first_lookups = [] {
        setup::set_language_for_testing("en");
        std::vector<std::thread> threads;
        // Sized before the threads start, so each one writes to its own element and the vector
        // never reallocates under them. No lock is needed, since the elements are read only after
        // the joins.
        std::vector<std::string> seen(4);
        for (std::size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&seen, i] { seen[i] = app::text("common.retry"); });
        for (auto& thread : threads)
            thread.join();
        for (const auto& text : seen) {
            if (text != "Try again") {
                std::fprintf(stderr, "seen: %s\n", text.c_str());
                std::exit(1);
            }
        }
        // The child has to leave through exit: returning from the statement would count as a
        // failure of EXPECT_EXIT.
        std::exit(0);
    };
    EXPECT_EXIT(first_lookups(), ::testing::ExitedWithCode(0), "");
}
