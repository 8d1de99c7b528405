#include "base/json_reader.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace base::json {

namespace {

// A string value or key that came out of an escape for a lone low surrogate: the parser checks
// high surrogates itself but writes a lone low one as the bytes ED B0..BF xx, never valid UTF-8.
bool has_lone_surrogate(std::string_view text)
{
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) == 0xed && static_cast<unsigned char>(text[i + 1]) >= 0xa0)
            return true;
    }
    return false;
}

// Passes the parser's events on to a Handler and remembers where and why reading stopped.
class Adapter {
public:
    Adapter(Handler& handler, const rapidjson::MemoryStream& stream) : m_handler(handler), m_stream(stream) {}

    bool Null() { return scalar({}); }
    bool Bool(bool b)
    {
        Scalar value;
        value.kind = Scalar::Kind::Boolean;
        value.boolean = b;
        return scalar(value);
    }
    bool Int(int i) { return Int64(i); }
    bool Uint(unsigned u) { return Uint64(u); }
    bool Int64(std::int64_t i)
    {
        if (i >= 0)
            return Uint64(static_cast<std::uint64_t>(i));
        Scalar value;
        value.kind = Scalar::Kind::Negative;
        value.negative_value = i;
        return scalar(value);
    }
    bool Uint64(std::uint64_t u)
    {
        Scalar value;
        value.kind = Scalar::Kind::Unsigned;
        value.unsigned_value = u;
        return scalar(value);
    }
    bool Double(double d)
    {
        Scalar value;
        value.kind = Scalar::Kind::Float;
        value.float_value = d;
        return scalar(value);
    }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return stop("unexpected raw number"); }
    bool String(const char* text, rapidjson::SizeType length, bool)
    {
        Scalar value;
        value.kind = Scalar::Kind::String;
        value.text = std::string_view(text, length);
        if (has_lone_surrogate(value.text))
            return stop("lone surrogate in hex escape");
        return scalar(value);
    }
    bool StartObject() { return start(Container::Object); }
    bool Key(const char* text, rapidjson::SizeType length, bool)
    {
        const std::string_view key(text, length);
        if (has_lone_surrogate(key))
            return stop("lone surrogate in hex escape");
        return check(m_handler.on_key(key));
    }
    bool EndObject(rapidjson::SizeType) { return end(Container::Object); }
    bool StartArray() { return start(Container::Array); }
    bool EndArray(rapidjson::SizeType) { return end(Container::Array); }

    bool stopped() const { return m_stopped; }
    const std::string& message() const { return m_message; }
    // Bytes read when the handler stopped reading.
    std::size_t stop_offset() const { return m_stop_offset; }

private:
    bool scalar(const Scalar& value) { return check(m_handler.on_scalar(value)); }
    bool start(Container container)
    {
        if (++m_depth > k_max_depth)
            return stop("recursion limit exceeded");
        return check(m_handler.on_start(container));
    }
    bool end(Container container)
    {
        --m_depth;
        return check(m_handler.on_end(container));
    }
    bool check(Status status)
    {
        if (status.has_value())
            return true;
        return stop(std::move(status).error());
    }
    bool stop(std::string message)
    {
        m_stopped = true;
        m_message = std::move(message);
        m_stop_offset = m_stream.Tell();
        return false;
    }

    Handler& m_handler;
    const rapidjson::MemoryStream& m_stream;
    int m_depth = 0;
    bool m_stopped = false;
    std::string m_message;
    std::size_t m_stop_offset = 0;
};

// " at line L column C" for a fault found after `consumed` bytes of the body were read.
std::string position_suffix(std::string_view body, std::size_t consumed)
{
    const std::string_view read = body.substr(0, consumed);
    std::size_t line = 1;
    for (const char c : read)
        line += c == '\n' ? 1 : 0;
    const std::size_t last_newline = read.rfind('\n');
    const std::size_t column = last_newline == std::string_view::npos ? read.size() : read.size() - last_newline - 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

constexpr const char* k_control_character = "control character (\\u0000-\\u001F) found while parsing a string";

char previous_non_space(std::string_view body, std::size_t offset)
{
    while (offset > 0) {
        const char c = body[--offset];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return c;
    }
    return '\0';
}

// Our wording for the parser's error codes. `offset` is where the parser stopped: the offending
// byte, or the end of the body.
std::string syntax_message(rapidjson::ParseErrorCode code, std::string_view body, std::size_t offset)
{
    const bool at_end = offset >= body.size();
    // The parser reports a raw control character in a string as a bad escape or a bad encoding.
    const bool control = !at_end && static_cast<unsigned char>(body[offset]) < 0x20;
    const auto after_comma = [&](char closing) {
        return !at_end && body[offset] == closing && previous_non_space(body, offset) == ',';
    };
    switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
        return "EOF while parsing a value";
    case rapidjson::kParseErrorDocumentRootNotSingular:
        return "trailing characters";
    case rapidjson::kParseErrorValueInvalid:
        return at_end ? "EOF while parsing a value" : after_comma(']') ? "trailing comma" : "expected value";
    case rapidjson::kParseErrorObjectMissName:
        return at_end ? "EOF while parsing an object" : after_comma('}') ? "trailing comma" : "key must be a string";
    case rapidjson::kParseErrorObjectMissColon:
        return at_end ? "EOF while parsing an object" : "expected `:`";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
        return at_end ? "EOF while parsing an object" : "expected `,` or `}`";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
        return at_end ? "EOF while parsing a list" : "expected `,` or `]`";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
    case rapidjson::kParseErrorStringEscapeInvalid:
        return control ? k_control_character : "invalid escape";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
        return "lone surrogate in hex escape";
    case rapidjson::kParseErrorStringMissQuotationMark:
        return at_end ? "EOF while parsing a string" : k_control_character;
    case rapidjson::kParseErrorStringInvalidEncoding:
        return control ? k_control_character : "invalid unicode code point";
    case rapidjson::kParseErrorNumberTooBig:
        return "number out of range";
    case rapidjson::kParseErrorNumberMissFraction:
    case rapidjson::kParseErrorNumberMissExponent:
        return "invalid number";
    case rapidjson::kParseErrorNone:
    case rapidjson::kParseErrorTermination:
    case rapidjson::kParseErrorUnspecificSyntaxError:
        break;
    }
    return "syntax error";
}

std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                char escape[16];
                std::snprintf(escape, sizeof escape, "\\u{%x}", byte);
                out += escape;
            } else {
                out.push_back(c);
            }
        }
    }
    return out + "\"";
}

// Shortest text that reads back as the same double, without an exponent, always with a point:
// the fewest fraction digits that read back exactly. (The C library rather than the
// floating-point std::to_chars, which macOS's C++ library has only from macOS 13.3 on.)
std::string float_text(double value)
{
    // The longest exact expansion: 309 integer digits, or 1074 fraction digits after "-0.".
    constexpr int k_max_fraction_digits = 1074;
    char buffer[1100];
    std::string text = std::to_string(value);
    for (int digits = 0; std::isfinite(value) && digits <= k_max_fraction_digits; ++digits) {
        const int length = std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer)
            break;
        if (std::strtod(buffer, nullptr) == value) {
            text.assign(buffer, static_cast<std::size_t>(length));
            break;
        }
    }
    if (text.find('.') == std::string::npos)
        text += ".0";
    return text;
}

} // namespace

Status read(std::string_view body, Handler& handler)
{
    rapidjson::MemoryStream stream(body.data(), body.size());
    Adapter adapter(handler, stream);
    rapidjson::Reader reader;
    // Not kParseFullPrecisionFlag: its exact conversion is undefined for a zero with an exponent
    // ("0e40"). Floats are never accepted as values, only described in messages.
    constexpr unsigned flags = rapidjson::kParseValidateEncodingFlag;
    const rapidjson::ParseResult result = reader.Parse<flags>(stream, adapter);
    if (adapter.stopped())
        return fail(adapter.message() + position_suffix(body, adapter.stop_offset()));
    if (result.IsError()) {
        const std::size_t offset = result.Offset();
        // The offending byte has been looked at, so it counts as read.
        const std::size_t consumed = offset < body.size() ? offset + 1 : body.size();
        return fail(syntax_message(result.Code(), body, offset) + position_suffix(body, consumed));
    }
    // The parser takes a zero byte for the end of its input; one inside the body is not the end.
    if (stream.Tell() < body.size())
        return fail("trailing characters" + position_suffix(body, stream.Tell() + 1));
    return {};
}

std::string describe(const Scalar& value)
{
    switch (value.kind) {
    case Scalar::Kind::Null:
        return "null";
    case Scalar::Kind::Boolean:
        return value.boolean ? "boolean `true`" : "boolean `false`";
    case Scalar::Kind::Unsigned:
        return "integer `" + std::to_string(value.unsigned_value) + "`";
    case Scalar::Kind::Negative:
        return "integer `" + std::to_string(value.negative_value) + "`";
    case Scalar::Kind::Float:
        return "floating point `" + float_text(value.float_value) + "`";
    case Scalar::Kind::String:
        return "string " + quoted(value.text);
    }
    return "null";
}

std::string describe(Container container)
{
    return container == Container::Object ? "map" : "sequence";
}

std::string invalid_type(std::string_view found, std::string_view expected)
{
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected)
{
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

} // namespace base::json
