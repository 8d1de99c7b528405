#pragma once
// The package download with resume: the length of the package file on disk is the only record of
// progress. A new attempt asks for the missing tail with Range; a 206 that starts exactly there
// is appended, a 200 replaces the file, and any other answer to a range request (416, or a 206
// that starts elsewhere) discards the file so that the next attempt starts from zero. The file
// never grows past the release's size, and the body is never held whole: each piece goes to the
// file as it arrives, through the package file's own thread.

#include "base/result.h"
#include "setup/online/package_writer.h"
#include "update/manifest.h"
#include "update/remote.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace online {

inline constexpr std::uint64_t k_max_package_size = 1ull << 30;

inline constexpr std::string_view k_size_out_of_range = "размер пакета вне пределов";
inline constexpr std::string_view k_not_this_server = "пакет лежит не на этом сервере";
inline constexpr std::string_view k_longer_than_promised = "пакет длиннее, чем обещан";
inline constexpr std::string_view k_package_cut_short = "пакет оборвался";

// Where the package is fetched from below the server's base: the release's url, else
// /v1/updates/packages/ID. Nothing when that path would leave the server (empty, not starting
// with "/", or starting with "//").
std::optional<std::string> package_address(const manifest::Release& release);

// The checks a download makes on the release before any request: the size within 1 to
// k_max_package_size, then the address on this server. The package's path below the server's
// base, or the failure that ends the download.
base::Result<std::string, remote::Failure> package_request_path(const manifest::Release& release);

// One download as a task of the job's event loop. Destroying it before it is done abandons it:
// the connection is closed and the file keeps what was written.
class PackageDownload : private remote::Receiver {
public:
    PackageDownload(const remote::Server& server, const manifest::Release& release, std::string package_path);
    ~PackageDownload() override;

    // Advances the download; called by the loop's step. True once it has ended.
    bool step();
    // After step() returned true.
    const base::Result<void, remote::Failure>& result() const { return m_result; }

private:
    enum class State : std::uint8_t { Measuring, Receiving, Finishing, Done };
    enum class Sink : std::uint8_t { None, File, Memory };

    remote::Flow on_head(const remote::Head& head) override;
    remote::Flow on_body(std::string_view piece) override;
    void start_request(std::uint64_t offset);
    void hand_over();
    void end_request();
    void end(base::Result<void, remote::Failure> result);

    const remote::Server& m_server;
    const manifest::Release& m_release;
    std::string m_address;
    std::uint64_t m_offset = 0;
    std::uint64_t m_written = 0;
    State m_state = State::Measuring;
    Sink m_sink = Sink::None;
    bool m_paused = false;
    std::uint64_t m_unsent = 0; // written but not yet handed to the writer's thread
    remote::Clock::time_point m_last_hand_over{};
    std::optional<remote::Failure> m_failure; // decided while receiving
    remote::Reply m_reply;                    // an unexpected reply, held up to remote::k_max_held_body
    std::unique_ptr<PackageWriter> m_writer;
    std::unique_ptr<remote::Request> m_request;
    base::Result<void, remote::Failure> m_result;
};

// Runs one download to its end on the server's event loop.
base::Result<void, remote::Failure> download_package(const remote::Server& server, const manifest::Release& release,
                                                     const std::string& package_path);

} // namespace online
