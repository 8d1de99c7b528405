#pragma once
// Command-line options of the form "--name value" and "--flag", plus positional arguments.

#include "base/result.h"
#include "release/commands.h"
#include "update/manifest.h"

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace release_tool {

class Options {
public:
    // `valued` names take the next argument as their value, `flags` take none (both without the
    // leading "--"). An unknown or repeated option, or one without its value, is an error; "-"
    // and anything not starting with "--" are positional.
    static base::Result<Options, std::string> parse(const Arguments& arguments,
                                                    std::initializer_list<std::string_view> valued,
                                                    std::initializer_list<std::string_view> flags = {});

    std::optional<std::string> get(std::string_view name) const;
    // The value, or the error "missing --name".
    base::Result<std::string, std::string> require(std::string_view name) const;
    bool has(std::string_view name) const { return m_values.count(std::string(name)) != 0; }
    const std::vector<std::string>& positional() const { return m_positional; }

private:
    std::map<std::string, std::string> m_values; // flags map to ""
    std::vector<std::string> m_positional;
};

// The public key given with --key: nothing when the option is absent, an error when its value is not
// the Base64 text of 32 bytes.
base::Result<std::optional<manifest::PublicKey>, std::string> key_option(const Options& options);

// Prints "vantoria-release COMMAND: MESSAGE" on stderr and returns k_exit_usage.
int usage_error(std::string_view command, std::string_view message);
// Prints "vantoria-release COMMAND: MESSAGE" on stderr and returns k_exit_failure.
int failure(std::string_view command, std::string_view message);

} // namespace release_tool
