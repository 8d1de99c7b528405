// sign: measures, hashes and signs a package and prints its release record.

#include "release/commands.h"
#include "release/options.h"
#include "release/release_json.h"
#include "release/signing.h"

#include <charconv>
#include <cstdio>

namespace release_tool {

namespace {

constexpr std::string_view k_name = "sign";

// For an unsigned value from_chars takes no sign or leading space, and the end check makes it use
// the whole text: "42" gives 42, "42b" stops after two digits and gives nothing, and a number
// above 2^64 - 1 reports an error instead of wrapping.
std::optional<std::uint64_t> decimal(const std::string& text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

base::Result<SignRequest, std::string> read_sign_request(const Options& options)
{
    SignRequest request;
    // Each required option is moved into the request field paired with it; the first one missing
    // ends the call with the error from require.
    for (const auto& [name, field] : {std::pair{"key", &request.key_file}, std::pair{"package", &request.package},
                                      std::pair{"id", &request.id}, std::pair{"version", &request.version}}) {
        auto value = options.require(name);
        if (!value.has_value())
            return base::fail(std::move(value).error());
        *field = std::move(value).value();
    }
    const auto build_text = options.require("build");
    if (!build_text.has_value())
        return base::fail(build_text.error());
    const auto build = decimal(build_text.value());
    if (!build)
        return base::fail(std::string("--build must be a decimal whole number"));
    request.build = *build;
    // An absent option falls back to the default that SignRequest already holds, such as "stable"
    // for the channel, so the defaults are kept in one place.
    request.platform = options.get("platform").value_or(request.platform);
    request.arch = options.get("arch").value_or(request.arch);
    request.channel = options.get("channel").value_or(request.channel);
    request.notes = options.get("notes").value_or("");
    request.url = options.get("url");
    request.published_at = options.get("published-at");
    if (const auto install = options.get("install")) {
        // Without --install the field stays Install::Other, the fallback that the JSON leaves out.
        // A given value that maps to Other is refused, so a misspelled policy can't vanish from
        // the record unnoticed.
        request.install = policy::to_install(*install);
        if (request.install == policy::Install::Other)
            return base::fail(std::string("--install must be button or start"));
    }
    return request;
}

int sign(const Arguments& arguments)
{
    const auto parsed = Options::parse(arguments, {"key", "package", "id", "version", "build", "platform", "arch",
                                                   "channel", "notes", "url", "install", "published-at"});
    if (!parsed.has_value())
        return usage_error(k_name, parsed.error());
    const Options& options = parsed.value();
    if (!options.positional().empty())
        return usage_error(k_name, "unexpected argument " + options.positional().front());
    // Missing or malformed options end in usage_error, while what sign_package refuses, a badly
    // formed id or url included, goes to failure.
    const auto request = read_sign_request(options);
    if (!request.has_value())
        return usage_error(k_name, request.error());

    const auto release = sign_package(request.value());
    if (!release.has_value())
        return failure(k_name, release.error());
    const std::string json = release_json(release.value());
    std::fwrite(json.data(), 1, json.size(), stdout);
    return k_exit_ok;
}

} // namespace release_tool
