/*
 * Splits a command's arguments into named values and positional ones, and holds the error
 * reporting that the commands share. parse fills both collections in one pass and stops at the
 * first error; get and require then look names up without changing anything. key_option builds on
 * get to turn the --key text into a public key. Errors come back as plain text, which callers hand
 * to usage_error or failure to print and to turn into an exit code.
 */
#include "release/options.h"

#include <algorithm>
#include <cstdio>

namespace release_tool {

base::Result<Options, std::string> Options::parse(const Arguments& arguments,
                                                  std::initializer_list<std::string_view> valued,
                                                  std::initializer_list<std::string_view> flags)
{
    const auto listed = [](std::initializer_list<std::string_view> names, std::string_view name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "-" lands here as a positional argument. A bare "--" does not: it becomes an
        // option with an empty name and is refused unless that name is listed.
        if (!argument.starts_with("--")) {
            options.m_positional.push_back(argument);
            continue;
        }
        const std::string name = argument.substr(2);
        // Flags and valued options share m_values, so this one test catches a repeat of either
        // sort.
        if (options.has(name))
            return base::fail("--" + name + " given twice");
        if (listed(flags, name)) {
            options.m_values[name] = "";
        } else if (listed(valued, name)) {
            if (i + 1 >= arguments.size())
                return base::fail("--" + name + " needs a value");
            // The next argument is taken whatever it looks like, so "--notes --draft" sets notes
            // to "--draft". Advancing i keeps the loop from reading the value again as an option.
            options.m_values[name] = arguments[++i];
        } else {
            return base::fail("unknown option " + argument);
        }
    }
    return options;
}

std::optional<std::string> Options::get(std::string_view name) const
{
    const auto found = m_values.find(std::string(name));
    if (found == m_values.end())
        return std::nullopt;
    return found->second;
}

base::Result<std::string, std::string> Options::require(std::string_view name) const
{
    auto value = get(name);
    if (!value)
        return base::fail("missing --" + std::string(name));
    return std::move(*value);
}

namespace {

void report(std::string_view command, std::string_view message)
{
    std::fprintf(stderr, "vantoria-release %.*s: %.*s\n", static_cast<int>(command.size()), command.data(),
                 static_cast<int>(message.size()), message.data());
}

} // namespace

int usage_error(std::string_view command, std::string_view message)
{
    report(command, message);
    return k_exit_usage;
}

int failure(std::string_view command, std::string_view message)
{
    report(command, message);
    return k_exit_failure;
}

// Three outcomes: an empty optional inside a success when --key is absent, the key when it
// decodes, and an error otherwise. Callers must test the result first and the optional second.
base::Result<std::optional<manifest::PublicKey>, std::string> key_option(const Options& options)
{
    const auto text = options.get("key");
    if (!text)
        return std::optional<manifest::PublicKey>();
    const auto key = manifest::decode_key(*text);
    if (!key)
        return base::fail(std::string("--key must be the Base64 text of a 32-byte public key"));
    return std::optional<manifest::PublicKey>(*key);
}

} // namespace release_tool
