#pragma once
// The release-server client: one Server per install job, shared by the latest-release request
// and the package download, and the sorting of every failed exchange into a Failure.
//
// Transport: HTTPS with TLS 1.2 or 1.3 only, HTTP/1.1 only (ALPN offers "http/1.1" alone),
// the server's certificate checked against the operating system's trust (on Linux OpenSSL's
// default verify paths, so SSL_CERT_FILE and SSL_CERT_DIR apply), no client certificate,
// no cookies, no cache. Requests carry User-Agent and Accept "*/*" and nothing else unless a
// caller adds a header. Redirects are followed, at most 10 in a row, to https addresses only.
// Idle connections are reused for up to 90 seconds.

#include "base/environment.h"
#include "base/result.h"
#include "base/setup_error.h"
#include "update/event_loop.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace remote {

// Fixed texts.
inline constexpr std::string_view k_unreadable_reply = "ответ не разобран: ";
inline constexpr std::string_view k_no_package = "пакета нет на сервере";

// "Vantoria-Desktop/" followed by the program's version.
std::string user_agent();

struct Limits {
    // Establishing a connection: name resolution, TCP and the TLS handshake.
    std::chrono::milliseconds connect{10'000};
    // The reply's head must arrive within this time from the request's start; during the body no
    // longer than this may pass without new data. There is no limit on the whole transfer.
    std::chrono::milliseconds read{60'000};
};

// Proxy settings for https requests, read from the environment in this order, the first
// non-empty value winning: HTTPS_PROXY, https_proxy, ALL_PROXY, all_proxy, HTTP_PROXY,
// http_proxy. Hosts that bypass the proxy: NO_PROXY, else no_proxy (comma-separated names,
// domain suffixes, addresses, "*" for all). Empty values count as unset.
struct ProxySettings {
    std::string proxy;    // empty: direct connections
    std::string no_proxy; // empty: no exceptions

    bool operator==(const ProxySettings&) const = default;
};
ProxySettings proxy_from_environment(const base::Environment& environment);

struct Options {
    Limits limits;
    base::Environment environment = base::Environment::process();
};

struct Header {
    std::string name;
    std::string value; // without surrounding spaces and tabs

    bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The value of the first header of that name (compared without regard to ASCII case).
std::optional<std::string_view> first_header(const Headers& headers, std::string_view name);

struct Head {
    std::uint16_t status = 0;
    Headers headers;
};

// A whole reply held in memory.
struct Reply {
    std::uint16_t status = 0;
    Headers headers;
    std::string body;
};

// Why a request was not sent or its reply not received completely, as the transport says it.
struct TransportError {
    std::string description;
};

// Why an exchange with the server failed.
class Failure {
public:
    enum class Kind : std::uint8_t { Offline, Busy, NotFound, Other };

    static Failure offline(std::string description) { return {Kind::Offline, 0, std::move(description), {}}; }
    static Failure busy(std::optional<std::uint64_t> retry_after) { return {Kind::Busy, 0, {}, retry_after}; }
    static Failure not_found() { return {Kind::NotFound, 0, {}, {}}; }
    static Failure other(std::uint16_t status, std::string text) { return {Kind::Other, status, std::move(text), {}}; }

    Failure() = default;
    Kind kind() const { return m_kind; }
    // Other: the HTTP status, 0 when the failure is not an HTTP answer.
    std::uint16_t status() const { return m_status; }
    // Offline: the transport's description; Other: the error code or the program's text.
    const std::string& text() const { return m_text; }
    // Busy: seconds from Retry-After, when the server gave a number.
    std::optional<std::uint64_t> retry_after() const { return m_retry_after; }

    bool operator==(const Failure&) const = default;

private:
    Failure(Kind kind, std::uint16_t status, std::string text, std::optional<std::uint64_t> retry_after)
        : m_kind(kind), m_status(status), m_text(std::move(text)), m_retry_after(retry_after)
    {
    }

    Kind m_kind = Kind::Offline;
    std::uint16_t m_status = 0;
    std::string m_text;
    std::optional<std::uint64_t> m_retry_after;
};

// Every transport error is offline; the error is not inspected.
Failure offline(const TransportError& error);
// 429 and 503: Busy; 404: NotFound; any other status: Other with the code.
Failure refusal(std::uint16_t status, std::string code, std::optional<std::uint64_t> retry_after);
// The start position of a "bytes A-B/N" Content-Range, from its first occurrence.
std::optional<std::uint64_t> range_start(const Headers& headers);
// Seconds from the first Retry-After header, when it is a plain decimal number.
std::optional<std::uint64_t> retry_after(const Headers& headers);
// How a failure reaches the user.
base::SetupError setup_error(const Failure& failure);

// The Failure for a reply whose status is not a success: its JSON "code" and Retry-After read.
Failure refusal_of(const Reply& reply);

// Reads a reply expected to carry a record: a success status gives the record read from the
// body by read (its message after k_unreadable_reply when that fails), any other status the
// refusal of the reply.
template <typename T>
base::Result<T, Failure> read_reply(const Reply& reply,
                                    const std::function<base::Result<T, std::string>(std::string_view)>& read)
{
    if (reply.status < 200 || reply.status > 299)
        return base::fail(refusal_of(reply));
    base::Result<T, std::string> record = read(reply.body);
    if (!record.has_value())
        return base::fail(Failure::other(reply.status, std::string(k_unreadable_reply) + record.error()));
    return std::move(record).value();
}

// What a reply's receiver wants next.
enum class Flow : std::uint8_t {
    Continue,
    Pause, // the piece was not taken; it comes again after Request::resume
    Stop,  // end the transfer and close its connection
};

// Takes a reply as it arrives, on the loop's thread.
class Receiver {
public:
    virtual ~Receiver() = default;
    // Once, when the final head (after redirects) is complete. Pause counts as Continue.
    virtual Flow on_head(const Head& head) = 0;
    // For every piece of the body, in order, as the transport delivers it.
    virtual Flow on_body(std::string_view piece) = 0;
};

// One GET in flight on the loop. Destroying it abandons the transfer and closes its connection.
class Request {
public:
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    bool finished() const { return m_finished; }
    // After finished(): the transport error, or nothing when the reply arrived completely or the
    // receiver stopped it.
    const std::optional<TransportError>& error() const { return m_error; }
    bool stopped() const { return m_stopped; }
    // Takes back a Pause; the body's time limit starts again.
    void resume();

private:
    friend class Server;
    friend class EventLoop;
    enum class Phase : std::uint8_t { Connecting, Head, Body };

    Request(EventLoop& loop, Receiver& receiver, Limits limits);
    static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self);
    static int prereq_callback(void* self, char*, char*, int, int);
    Flow deliver_head();
    void complete(CURLcode code);
    void fail(std::string description);
    std::optional<Clock::time_point> deadline() const;

    EventLoop& m_loop;
    Receiver& m_receiver;
    Limits m_limits;
    CURL* m_easy = nullptr;
    curl_slist* m_headers = nullptr;
    char m_error_buffer[CURL_ERROR_SIZE] = {};
    Head m_head;
    bool m_head_delivered = false;
    bool m_location_seen = false;
    bool m_paused = false;
    bool m_stopped = false;
    bool m_finished = false;
    Phase m_phase = Phase::Connecting;
    Clock::time_point m_clock_start{};
    std::optional<TransportError> m_error;
};

class Server {
public:
    // base is the server's origin; every trailing "/" is removed. The error text describes why the
    // HTTP client or its TLS layer could not be set up.
    static base::Result<std::shared_ptr<Server>, std::string> create(std::string_view base,
                                                                     std::shared_ptr<EventLoop> loop,
                                                                     Options options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const std::string& base() const { return m_base; }
    EventLoop& loop() const { return *m_loop; }

    // Starts a GET of base + path_and_query (plain concatenation) with the extra headers.
    std::unique_ptr<Request> start_get(std::string_view path_and_query, const Headers& extra,
                                       Receiver& receiver) const;
    // Sends a GET and runs the loop until the whole reply is in memory.
    base::Result<Reply, TransportError> get(std::string_view path_and_query, const Headers& extra = {}) const;

private:
    Server() = default;

    std::string m_base;
    std::shared_ptr<EventLoop> m_loop;
    Limits m_limits;
    CURL* m_template = nullptr;
};

} // namespace remote
