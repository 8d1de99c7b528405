#pragma once
// The release-server client: one Server per install job, shared by the latest-release request
// and the package download.
//
// Transport: HTTPS with TLS 1.2 or 1.3 only, HTTP/1.1 only (ALPN offers "http/1.1" alone),
// the chain the server presents and the request's host name judged by the operating system's
// trust (update/trust.h) in place of the TLS layer's own check, no client certificate,
// no cookies, no cache. Requests carry User-Agent and Accept "*/*" and nothing else unless a
// caller adds a header. Redirects are followed, at most 10 in a row, to https addresses only.
// Idle connections are reused for up to 90 seconds.
//
// How replies are read and failures sorted is in update/reply.h; the transport itself (curl) stays
// inside the library.

#include "base/environment.h"
#include "base/result.h"
#include "update/event_loop.h"
#include "update/reply.h"
#include "update/system_proxy.h"
#include "update/trust.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace remote {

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

    // The host of the proxy when it is an https proxy, whose own TLS handshake is judged for that
    // host: a name, or an address without brackets. Empty for a plain HTTP proxy (a proxy given
    // without a scheme is one), another kind, or none.
    std::string tls_host() const;

    bool operator==(const ProxySettings&) const = default;
};
ProxySettings proxy_from_environment(const base::Environment& environment);
// Whether any of those variables (the proxies' and NO_PROXY, in either case) has a value: then the
// environment alone decides, else the desktop's own proxy settings do.
bool proxy_variables_set(const base::Environment& environment);

struct Options {
    Limits limits;
    base::Environment environment = base::Environment::process();
    // Decides on the certificate chain of every server the client talks to.
    std::shared_ptr<const Trust> trust = system_trust();
    // Asked once, for the base, when no proxy variable is set.
    SystemProxyLookup system_proxy = &system_proxy_for;
};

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

class Transfer;
struct ClientTemplate;

// One GET in flight on the loop. Destroying it abandons the transfer and closes its connection.
class Request {
public:
    // Made by Server::start_get.
    explicit Request(std::unique_ptr<Transfer> transfer);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    bool finished() const;
    // After finished(): the transport error, or nothing when the reply arrived completely or the
    // receiver stopped it.
    const std::optional<TransportError>& error() const;
    bool stopped() const;
    // Takes back a Pause; the body's time limit starts again.
    void resume();

private:
    std::unique_ptr<Transfer> m_transfer;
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
    // Sends a GET and runs the loop until the whole reply is in memory, or until its body has gone
    // past k_max_held_body (the reply is then too_long and its connection closed).
    base::Result<Reply, TransportError> get(std::string_view path_and_query, const Headers& extra = {}) const;
    // As get, and while the reply is awaited give_up (when given) is asked every period; once it
    // answers true the request is abandoned, its connection closed, and the result is nothing.
    std::optional<base::Result<Reply, TransportError>> get_unless(std::string_view path_and_query,
                                                                  const std::function<bool()>& give_up,
                                                                  std::chrono::milliseconds period,
                                                                  const Headers& extra = {}) const;

private:
    Server() = default;

    std::string m_base;
    std::shared_ptr<EventLoop> m_loop;
    Limits m_limits;
    std::shared_ptr<const Trust> m_trust;
    std::unique_ptr<ClientTemplate> m_template;
};

} // namespace remote
