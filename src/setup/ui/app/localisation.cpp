#include "setup/ui/app/localisation.h"

#include "embedded/text_table_en.h"
#include "embedded/text_table_ru.h"
#include "setup/config.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace app {

namespace {

struct Tables {
    TextTable en;
    TextTable ru;
};

std::string_view embedded(const unsigned char* bytes, std::size_t size)
{
    return {reinterpret_cast<const char*>(bytes), size};
}

// Built on first use; a function-local static is initialised exactly once even when several
// threads ask at the same moment.
const Tables& tables()
{
    static const Tables parsed{
        parse_text_table(embedded(text_table_en, text_table_en_size)),
        parse_text_table(embedded(text_table_ru, text_table_ru_size)),
    };
    return parsed;
}

const std::string* find(const TextTable& table, std::string_view key)
{
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

} // namespace

TextTable parse_text_table(std::string_view json)
{
    // One flat object of strings: any other event refuses the whole document.
    struct Handler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Handler> {
        TextTable table;
        std::string key;
        int objects = 0;

        bool Default() { return false; }
        bool StartObject() { return objects++ == 0; }
        bool EndObject(rapidjson::SizeType) { return true; }
        bool Key(const char* bytes, rapidjson::SizeType length, bool)
        {
            key.assign(bytes, length);
            return true;
        }
        bool String(const char* bytes, rapidjson::SizeType length, bool)
        {
            if (objects != 1)
                return false;
            table.insert_or_assign(key, std::string(bytes, length));
            return true;
        }
    };
    Handler handler;
    rapidjson::MemoryStream stream(json.data(), json.size());
    rapidjson::Reader reader;
    if (reader.Parse<rapidjson::kParseValidateEncodingFlag>(stream, handler).IsError())
        return {};
    return std::move(handler.table);
}

std::string_view text(std::string_view key)
{
    const Tables& all = tables();
    const std::string* found = setup::language() == "ru" ? find(all.ru, key) : nullptr;
    if (!found)
        found = find(all.en, key);
    return found ? std::string_view(*found) : std::string_view();
}

std::string fill_placeholders(std::string_view text, std::span<const Placeholder> values)
{
    std::string current(text);
    std::string pattern;
    std::string next;
    for (const Placeholder& placeholder : values) {
        pattern.assign("{").append(placeholder.name).append("}");
        std::size_t at = current.find(pattern);
        if (at == std::string::npos)
            continue;
        next.clear();
        std::size_t from = 0;
        for (; at != std::string::npos; at = current.find(pattern, from)) {
            next.append(current, from, at - from).append(placeholder.value);
            from = at + pattern.size();
        }
        next.append(current, from);
        current.swap(next);
    }
    return current;
}

std::string text_with(std::string_view key, std::initializer_list<Placeholder> values)
{
    return fill_placeholders(text(key), std::span(values.begin(), values.size()));
}

std::string size_text(std::uint64_t bytes)
{
    const std::uint64_t megabytes = (bytes >> 20) + ((bytes & 0xFFFFF) != 0 ? 1 : 0);
    const std::string n = std::to_string(megabytes);
    return text_with("size.mb", {{"n", n}});
}

} // namespace app
