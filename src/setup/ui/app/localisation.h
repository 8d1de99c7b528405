#pragma once
// Every text the program shows, looked up by key in the built-in English and Russian tables.
// The tables are parsed once, on first use from any thread, and never change afterwards.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace app {

// The text for key in the process-wide language (setup::language()), else the English text,
// else "". The view stays valid for the life of the process.
std::string_view text(std::string_view key);

// A placeholder's name (without braces) and the value put in its place.
struct Placeholder {
    std::string_view name;
    std::string_view value;
};

// text(key) with its placeholders filled by fill_placeholders.
std::string text_with(std::string_view key, std::initializer_list<Placeholder> values);

// For each pair in order, replaces every "{name}" in the current text by value, left to right
// and without overlap. A later pair therefore also sees the values of earlier ones; a
// placeholder without a pair stays as written; braces have no escape.
std::string fill_placeholders(std::string_view text, std::span<const Placeholder> values);

// Whole megabytes, rounded up, through "size.mb": 0 → "0 MB", 1 → "1 MB", 1048577 → "2 MB".
std::string size_text(std::uint64_t bytes);

// One parsed table: key → text. A document that is not a JSON object of strings (or not
// UTF-8) gives an empty table; of a key given twice, the later text wins.
using TextTable = std::map<std::string, std::string, std::less<>>;
TextTable parse_text_table(std::string_view json);

} // namespace app
