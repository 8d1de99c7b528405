#pragma once
// Read access to environment variables, injectable so tests never depend on the real ones.

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace base {

class Environment {
public:
    using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

    explicit Environment(Lookup lookup) : m_lookup(std::move(lookup)) {}

    // The process's own environment.
    static Environment process();
    // Exactly these variables; every other name is unset.
    static Environment from(std::map<std::string, std::string> variables);

    // The raw bytes of the variable, or nothing when it is unset.
    std::optional<std::string> get(const std::string& name) const { return m_lookup(name); }

private:
    Lookup m_lookup;
};

// True when bytes are well-formed UTF-8.
bool is_valid_utf8(const std::string& bytes);

} // namespace base
