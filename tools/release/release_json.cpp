/*
 * Turns release records into indented JSON text. Each document is built in a single string:
 * ObjectWriter appends members to it as they are called, and a nested writer appends to the same
 * string one level deeper. Members therefore appear in call order, and a nested object must be
 * closed before its parent writes again. Strings and keys all pass through json_string, which does
 * the quoting and escaping.
 */
#include "release/release_json.h"

#include <cstdio>

namespace release_tool {

namespace {

// Writes one object, two spaces of indentation per level, a member per line.
class ObjectWriter {
public:
    // Opens the brace at once, so each writer needs exactly one close() to balance it.
    ObjectWriter(std::string& out, int depth) : m_out(out), m_depth(depth) { m_out += "{"; }

    void string(std::string_view key, std::string_view value) { member(key) += json_string(value); }
    void number(std::string_view key, std::uint64_t value) { member(key) += std::to_string(value); }
    void null(std::string_view key) { member(key) += "null"; }
    // The parent counts the nested object as one member, while the returned writer starts its own
    // count at zero, so commas come out right on both levels.
    ObjectWriter object(std::string_view key)
    {
        member(key);
        return ObjectWriter(m_out, m_depth + 1);
    }
    void close()
    {
        // An object without members closes on the same line, giving "{}".
        if (m_members > 0)
            m_out += "\n" + std::string(2 * static_cast<std::size_t>(m_depth), ' ');
        m_out += "}";
    }

private:
    std::string& member(std::string_view key)
    {
        // The comma is written before each member except the first, so none is left trailing when
        // optional members are skipped. At depth 1 the key is indented by 2 * (1 + 1) = 4 spaces,
        // and close() puts the brace at 2.
        m_out += m_members++ > 0 ? ",\n" : "\n";
        m_out += std::string(2 * static_cast<std::size_t>(m_depth + 1), ' ') + json_string(key) + ": ";
        return m_out;
    }

    // Held by reference, so the string must outlive the writer and its copies.
    std::string& m_out;
    int m_depth;
    int m_members = 0;
};

// Takes the writer by value and closes it, so the caller must not close that object again.
void write_release(ObjectWriter object, const manifest::Release& r)
{
    object.string("id", r.id);
    object.string("version", r.version);
    object.number("build", r.build);
    object.string("platform", r.platform);
    object.string("arch", r.arch);
    object.string("channel", r.channel);
    object.string("notes", r.notes);
    if (r.published_at)
        object.string("published_at", *r.published_at);
    object.number("size", r.size);
    object.string("sha256", r.sha256);
    object.string("signature", r.signature);
    if (r.url)
        object.string("url", *r.url);
    // A policy value without a name is left out, since there is no text to write for it.
    if (const auto install = policy::name(r.install))
        object.string("install", *install);
    object.close();
}

} // namespace

std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                out += escape;
            } else {
                out.push_back(c);
            }
        }
    }
    return out + "\"";
}

std::string release_json(const manifest::Release& release)
{
    std::string out;
    write_release(ObjectWriter(out, 0), release);
    return out + "\n";
}

std::string latest_json(const manifest::Latest& latest)
{
    std::string out;
    ObjectWriter object(out, 0);
    // A missing release is written as an explicit null, while check_after and required are simply
    // left out when absent.
    if (latest.release)
        write_release(object.object("release"), *latest.release);
    else
        object.null("release");
    if (latest.check_after)
        object.number("check_after", *latest.check_after);
    if (latest.required) {
        ObjectWriter required = object.object("required");
        required.number("after", latest.required->after);
        if (const auto calls = policy::name(latest.required->calls))
            required.string("calls", *calls);
        if (const auto download = policy::name(latest.required->download))
            required.string("download", *download);
        required.close();
    }
    object.close();
    return out + "\n";
}

} // namespace release_tool
