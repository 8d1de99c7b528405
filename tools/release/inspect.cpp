// inspect [--key BASE64] FILE|-: reads a latest-release reply exactly as the setup program does.
// Prints "ok" and one "name: value" line per field (texts quoted as JSON strings, "none" for an
// absent value), or "error: " and the reader's message. With --key, a last line says what the
// setup program would decide, by the program's own checks: "accepted" (it would go on to download
// the release), "no release" or "rejected: " and the detail.

#include "release/commands.h"
#include "release/options.h"
#include "release/release_json.h"

#include "base/setup_error.h"
#include "setup/online/fetch_release.h"
#include "update/manifest.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace release_tool {

namespace {

// Labels the messages that usage_error and failure print on stderr; the results on stdout don't
// carry it.
constexpr std::string_view k_name = "inspect";
// Differs from k_exit_failure (1), so a script can tell a reply that was read but not accepted
// from one that could not be read. The verdict "no release" ends with 2 as well.
constexpr int k_exit_not_accepted = 2;

// Reads until read() returns 0 instead of asking for a size first, so pipes work as well as
// regular files. On failure the error number is returned and whatever was read so far is dropped,
// so a caller never parses half a reply.
base::Result<std::string, int> read_all(const std::string& path)
{
    const int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return base::fail(errno);
    std::string body;
    char buffer[65536];
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt read() before any data arrives. That is not a failure, so the
        // same read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // errno is saved here because close() below may overwrite it. Zero bytes means the end
            // of the input, which leaves error at 0.
            error = n < 0 ? errno : 0;
            break;
        }
        body.append(buffer, static_cast<std::size_t>(n));
    }
    // Standard input was not opened here, so it stays open.
    if (fd != STDIN_FILENO)
        ::close(fd);
    if (error != 0)
        return base::fail(error);
    return body;
}

// A value that policy::name has no name for prints as "other", so the line is still there for a
// reader of the output.
template <typename Policy>
std::string policy_text(Policy value)
{
    return std::string(policy::name(value).value_or("other"));
}

void print_field(const std::string& name, const std::string& value)
{
    std::printf("%s: %s\n", name.c_str(), value.c_str());
}

// An absent release or required block prints as one "none" line in place of its dotted lines, so a
// script should look for "release: none" before it expects "release.id".
void print_latest(const manifest::Latest& latest)
{
    std::printf("ok\n");
    // Quoting keeps the two cases apart: a text that is literally none prints as "none" in quotes,
    // an absent one as the bare word.
    const auto optional_text = [](const std::optional<std::string>& text) {
        return text ? json_string(*text) : std::string("none");
    };
    if (const auto& r = latest.release) {
        print_field("release.id", json_string(r->id));
        print_field("release.version", json_string(r->version));
        print_field("release.build", std::to_string(r->build));
        print_field("release.platform", json_string(r->platform));
        print_field("release.arch", json_string(r->arch));
        print_field("release.channel", json_string(r->channel));
        print_field("release.notes", json_string(r->notes));
        print_field("release.published_at", optional_text(r->published_at));
        print_field("release.size", std::to_string(r->size));
        print_field("release.sha256", json_string(r->sha256));
        print_field("release.signature", json_string(r->signature));
        print_field("release.url", optional_text(r->url));
        print_field("release.install", policy_text(r->install));
    } else {
        print_field("release", "none");
    }
    print_field("check_after", latest.check_after ? std::to_string(*latest.check_after) : "none");
    if (const auto& required = latest.required) {
        print_field("required.after", std::to_string(required->after));
        print_field("required.calls", policy_text(required->calls));
        print_field("required.download", policy_text(required->download));
    } else {
        print_field("required", "none");
    }
}

// NoRelease is an error kind in the result but gets its own wording, because a server with nothing
// to offer is not a release that failed a check.
std::string verdict_text(const base::Result<manifest::Release, base::SetupError>& verdict)
{
    if (verdict.has_value())
        return "accepted";
    if (verdict.error().kind() == base::SetupError::Kind::NoRelease)
        return "no release";
    return "rejected: " + base::payload_text(verdict.error());
}

} // namespace

int inspect(const Arguments& arguments)
{
    const auto parsed = Options::parse(arguments, {"key"});
    if (!parsed.has_value())
        return usage_error(k_name, parsed.error());
    const Options& options = parsed.value();
    if (options.positional().size() != 1)
        return usage_error(k_name, "give one reply file, or - for standard input");
    // The key is decoded before the file is opened, so a malformed --key ends as a usage error
    // (64) whatever state the reply is in.
    const auto key_given = key_option(options);
    if (!key_given.has_value())
        return usage_error(k_name, key_given.error());
    const std::optional<manifest::PublicKey>& key = key_given.value();

    const std::string& path = options.positional().front();
    const auto body = read_all(path);
    if (!body.has_value())
        return failure(k_name, path + ": " + base::os_error_text(body.error()));
    const auto latest = manifest::read_latest(body.value());
    if (!latest.has_value()) {
        // The reader's message is the result of the inspection, so it goes to stdout. A file that
        // can't be opened or read is reported on stderr through failure() above, with the same
        // exit code 1.
        std::printf("error: %s\n", latest.error().c_str());
        return k_exit_failure;
    }
    print_latest(latest.value());
    // Without a key nothing is judged: a readable reply exits 0 even when it names no release.
    if (!key)
        return k_exit_ok;
    const auto verdict = online::judge_release(latest.value(), *key);
    std::printf("%s\n", verdict_text(verdict).c_str());
    return verdict.has_value() ? k_exit_ok : k_exit_not_accepted;
}

} // namespace release_tool
