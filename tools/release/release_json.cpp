#include "release/release_json.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

namespace release_tool {

namespace {

using Writer = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

void write_string(Writer& writer, const char* key, std::string_view value)
{
    writer.Key(key);
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

void write_u64(Writer& writer, const char* key, std::uint64_t value)
{
    writer.Key(key);
    writer.Uint64(value);
}

void write_release(Writer& writer, const manifest::Release& r)
{
    writer.StartObject();
    write_string(writer, "id", r.id);
    write_string(writer, "version", r.version);
    write_u64(writer, "build", r.build);
    write_string(writer, "platform", r.platform);
    write_string(writer, "arch", r.arch);
    write_string(writer, "channel", r.channel);
    write_string(writer, "notes", r.notes);
    if (r.published_at)
        write_string(writer, "published_at", *r.published_at);
    write_u64(writer, "size", r.size);
    write_string(writer, "sha256", r.sha256);
    write_string(writer, "signature", r.signature);
    if (r.url)
        write_string(writer, "url", *r.url);
    if (const auto install = policy::name(r.install))
        write_string(writer, "install", *install);
    writer.EndObject();
}

template <typename Write>
std::string written(Write write)
{
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.SetIndent(' ', 2);
    write(writer);
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

} // namespace

std::string release_json(const manifest::Release& release)
{
    return written([&](Writer& writer) { write_release(writer, release); });
}

std::string latest_json(const manifest::Latest& latest)
{
    return written([&](Writer& writer) {
        writer.StartObject();
        writer.Key("release");
        if (latest.release)
            write_release(writer, *latest.release);
        else
            writer.Null();
        if (latest.check_after)
            write_u64(writer, "check_after", *latest.check_after);
        if (latest.required) {
            writer.Key("required");
            writer.StartObject();
            write_u64(writer, "after", latest.required->after);
            if (const auto calls = policy::name(latest.required->calls))
                write_string(writer, "calls", *calls);
            if (const auto download = policy::name(latest.required->download))
                write_string(writer, "download", *download);
            writer.EndObject();
        }
        writer.EndObject();
    });
}

} // namespace release_tool
