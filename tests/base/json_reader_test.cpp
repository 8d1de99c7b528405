/*
 * Drives the JSON reader with small documents and compares its exact error texts, positions
 * included, then checks how single values are worded by describe(). The parsing tests share a
 * handler that accepts everything, so an error can only come from the reader itself. The wording
 * tests build scalars by hand and need no parsing.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <charconv>

namespace {

// Each callback returns a default Status, which lets the reader carry on; values are dropped.
class AnyValue final : public base::json::Handler {
public:
    base::json::Status on_scalar(const base::json::Scalar&) override { return {}; }
    base::json::Status on_start(base::json::Container) override { return {}; }
    base::json::Status on_key(std::string_view) override { return {}; }
    base::json::Status on_end(base::json::Container) override { return {}; }
};

bool reads(std::string_view body)
{
    AnyValue any;
    return base::json::read(body, any).has_value();
}

// The marker for success matches no expected error, so a document that is wrongly accepted fails
// the comparison and shows why.
std::string error_of(std::string_view body)
{
    AnyValue any;
    const auto result = base::json::read(body, any);
    return result.has_value() ? std::string("<ok>") : result.error();
}

TEST(JsonReader, MalformedDocumentsGiveTheFaultAndWhereItWasFound)
{
    const struct {
        std::string body;
        std::string error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n", "EOF while parsing a value at line 2 column 0"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a":"bc)", "EOF while parsing a string at line 1 column 8"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {R"([1 2])", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"[1,\n ]", "trailing comma at line 2 column 2"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"(["\x"])", "invalid escape at line 1 column 3"},
        {R"(["\u12G4"])", "invalid escape at line 1 column 3"},
        {R"(["\ud800"])", "lone surrogate in hex escape at line 1 column 3"},
        {R"(["\udc00"])", "lone surrogate in hex escape at line 1 column 9"},
        {std::string("[\"a\0\"]", 6), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"[\"\xff\"]", "invalid unicode code point at line 1 column 3"},
        {"[\"\xc3\"]", "invalid unicode code point at line 1 column 3"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"[1e400]", "number out of range at line 1 column 2"},
        {"[tru]", "expected value at line 1 column 5"},
        {"[NaN]", "expected value at line 1 column 2"},
        {"// c\n{}", "expected value at line 1 column 1"},
        {"[1] [2]", "trailing characters at line 1 column 5"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.body), c.error) << c.body;
}

TEST(JsonReader, NestingStopsBelowTheLimit)
{
    const int limit = base::json::k_max_depth;
    EXPECT_TRUE(reads(std::string(limit, '[') + std::string(limit, ']')));
    // Arrays and objects must share one depth count. Closers go in at the front so that the
    // innermost level closes first: with two levels the text is [{"k":0}].
    const std::string mixed = [&] {
        std::string open, close;
        for (int i = 0; i < limit; ++i) {
            open += i % 2 ? R"({"k":)" : "[";
            close.insert(0, i % 2 ? "}" : "]");
        }
        return open + "0" + close;
    }();
    EXPECT_TRUE(reads(mixed));

    const std::string too_deep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
    // The first bracket over the limit is reported, here number 129, so the limit is 128. The
    // column is written out in both texts and has to change along with k_max_depth.
    EXPECT_EQ(error_of(too_deep), "recursion limit exceeded at line 1 column 129");
    // A very deep document fails quickly and without exhausting the stack.
    EXPECT_EQ(error_of(std::string(10'000'000, '[')), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonReader, DescribesValuesTheUsualWay)
{
    using base::json::Scalar;
    // Sets the kind only; the caller then fills the value field that belongs to that kind.
    const auto scalar = [](Scalar::Kind kind) {
        Scalar s;
        s.kind = kind;
        return s;
    };
    Scalar negative = scalar(Scalar::Kind::Negative);
    negative.negative_value = -1;
    Scalar floating = scalar(Scalar::Kind::Float);
    // Negative zero compares equal to zero, so only the text shows whether the sign was kept.
    floating.float_value = -0.0;
    Scalar text = scalar(Scalar::Kind::String);
    // The length is given because the text holds a zero byte, which would otherwise end it after
    // "a".
    text.text = std::string_view("a\0\x1b", 3);
    EXPECT_EQ(base::json::describe(negative), "integer `-1`");
    EXPECT_EQ(base::json::describe(floating), "floating point `-0.0`");
    EXPECT_EQ(base::json::describe(text), R"(string "a\0\u{1b}")");
    EXPECT_EQ(base::json::describe(scalar(Scalar::Kind::Null)), "null");
    EXPECT_EQ(base::json::describe(base::json::Container::Array), "sequence");
}

// Floating-point values read as the shortest fixed text that reads back, as std::to_chars
// writes it here (the program itself does without it: macOS 11 lacks it).
TEST(JsonReader, DescribesFloatsAsTheShortestFixedText)
{
    // Covers fractions, whole numbers beyond 64 bits, and the smallest subnormal, smallest normal
    // and largest finite doubles.
    for (const double value : {0.1, 1.5, 1e3, 123.456, 1.0 / 3.0, -2.5e-7, 18446744073709551616.0, 1e23,
                               5e-324, 2.2250738585072014e-308, 1.7976931348623157e308}) {
        // Fixed notation gets long at the extremes: 5e-324 takes 326 characters and the largest
        // double 309 digits, so the buffer has ample room.
        char reference[1500];
        const auto written = std::to_chars(reference, reference + sizeof reference, value, std::chars_format::fixed);
        ASSERT_EQ(written.ec, std::errc());
        // to_chars writes no terminating zero, so the returned pointer marks the end.
        std::string expected(reference, written.ptr);
        // Whole numbers come out without a point: 1e3 gives "1000", while describe() must say
        // "1000.0".
        if (expected.find('.') == std::string::npos)
            expected += ".0";
        base::json::Scalar floating;
        floating.kind = base::json::Scalar::Kind::Float;
        floating.float_value = value;
        EXPECT_EQ(base::json::describe(floating), "floating point `" + expected + "`") << value;
    }
}

} // namespace
