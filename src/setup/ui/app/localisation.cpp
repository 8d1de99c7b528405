/*
 * Turns keys into the texts shown on screen. text() looks a key up in tables parsed from embedded
 * JSON, text_with() fills in the placeholders, and size_text() does the same for byte counts. The
 * parsed tables are constant and live as long as the process, which is what lets text() return
 * views instead of copies.
 */
#include "setup/ui/app/localisation.h"

#include "base/json_reader.h"
#include "embedded/text_table_en.h"
#include "embedded/text_table_ru.h"
#include "setup/config.h"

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

// The pointer leads into the table itself and is good for as long as the table is.
const std::string* find(const TextTable& table, std::string_view key)
{
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

} // namespace

TextTable parse_text_table(std::string_view json)
{
    // One flat object of strings: any other value refuses the whole document.
    class Handler final : public base::json::Handler {
    public:
        base::json::Status on_start(base::json::Container container) override
        {
            // The count rises only for objects, because || stops at the first true operand. In
            // {"a":{"b":"c"}} the inner object finds the count at 1 and is refused; an array is
            // refused anywhere.
            if (container != base::json::Container::Object || m_objects++ != 0)
                return base::fail(std::string("not a flat object"));
            return {};
        }
        base::json::Status on_end(base::json::Container) override { return {}; }
        base::json::Status on_key(std::string_view key) override
        {
            m_key.assign(key);
            return {};
        }
        base::json::Status on_scalar(const base::json::Scalar& value) override
        {
            // A count of 0 here means a bare value outside an object, such as a document that is
            // just "x".
            if (m_objects != 1 || value.kind != base::json::Scalar::Kind::String)
                return base::fail(std::string("not a text"));
            table.insert_or_assign(m_key, std::string(value.text));
            return {};
        }

        TextTable table;

    private:
        std::string m_key;
        int m_objects = 0;
    };
    Handler handler;
    // A failure part way through also drops the entries read so far, so a table is complete or
    // empty.
    if (!base::json::read(json, handler).has_value())
        return {};
    return std::move(handler.table);
}

std::string_view text(std::string_view key)
{
    const Tables& all = tables();
    const std::string* found = setup::language() == "ru" ? find(all.ru, key) : nullptr;
    // Taken for every language but "ru", and for a key the Russian table lacks.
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
        // The search resumes after the replaced pattern, in the old text, so a value that contains
        // its own "{name}" cannot loop. With n = 5, "{n} of {n}" becomes "5 of 5".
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
    // The placeholders are views, so their strings must live until this call returns; the result
    // owns its text.
    return fill_placeholders(text(key), std::span(values.begin(), values.size()));
}

std::string size_text(std::uint64_t bytes)
{
    // 1048576 gives 1 with no low bits set and stays 1; 1048577 leaves a remainder of 1 and
    // becomes 2. Adding the 1 after the shift cannot overflow, as adding 0xFFFFF to bytes first
    // could.
    const std::uint64_t megabytes = (bytes >> 20) + ((bytes & 0xFFFFF) != 0 ? 1 : 0);
    const std::string n = std::to_string(megabytes);
    return text_with("size.mb", {{"n", n}});
}

} // namespace app
