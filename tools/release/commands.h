#pragma once
// The commands of vantoria-release. Each lives in its own source file and is listed in main.cpp.

#include <string>
#include <string_view>
#include <vector>

namespace release_tool {

// The arguments after the command's name.
using Arguments = std::vector<std::string>;

struct Command {
    std::string_view name;
    std::string_view usage; // the arguments, as `help` shows them
    std::string_view summary;
    int (*run)(const Arguments& arguments);
};

inline constexpr int k_exit_ok = 0;
inline constexpr int k_exit_failure = 1;
inline constexpr int k_exit_usage = 64;

int keygen(const Arguments& arguments);
int sign(const Arguments& arguments);
int inspect(const Arguments& arguments);
int seal(const Arguments& arguments);
int pack(const Arguments& arguments);
int publish(const Arguments& arguments);
int check_server(const Arguments& arguments);

} // namespace release_tool
