#include "update/remote.h"

#include "base/json_reader.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>
#include <limits>

namespace remote {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text, bool (*strip)(char))
{
    while (!text.empty() && strip(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && strip(text.back()))
        text.remove_suffix(1);
    return text;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Visible ASCII and tab only.
bool is_plain_header_value(std::string_view value)
{
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

// An optional single "+", then one or more digits and nothing else, fitting 64 bits; white space
// around it is ignored.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text)
{
    text = trim(text, is_white);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::string> first_set(const base::Environment& environment, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        auto value = environment.get(name);
        if (value && !value->empty())
            return value;
    }
    return std::nullopt;
}

// The operating system's trust: OpenSSL's default verify paths (the system store, or the files
// named by SSL_CERT_FILE and SSL_CERT_DIR), never a list of the program's own.
CURLcode use_system_trust(CURL*, void* ssl_context, void*)
{
    return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_context)) == 1 ? CURLE_OK
                                                                                    : CURLE_SSL_CACERT_BADFILE;
}

// Options that can fail when the library was built without something we need.
template <typename V>
bool set(CURL* easy, CURLoption option, V value, std::string& error)
{
    if (!error.empty())
        return false;
    const CURLcode code = curl_easy_setopt(easy, option, value);
    if (code != CURLE_OK)
        error = curl_easy_strerror(code);
    return code == CURLE_OK;
}

class BufferReceiver : public Receiver {
public:
    explicit BufferReceiver(Reply& reply) : m_reply(reply) {}
    Flow on_head(const Head& head) override
    {
        m_reply.status = head.status;
        m_reply.headers = head.headers;
        return Flow::Continue;
    }
    Flow on_body(std::string_view piece) override
    {
        m_reply.body.append(piece);
        return Flow::Continue;
    }

private:
    Reply& m_reply;
};

} // namespace

std::string user_agent() { return std::string("Vantoria-Desktop/") + VANTORIA_VERSION; }

ProxySettings proxy_from_environment(const base::Environment& environment)
{
    ProxySettings settings;
    if (auto proxy = first_set(environment, {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY",
                                             "http_proxy"}))
        settings.proxy = std::move(*proxy);
    if (auto no_proxy = first_set(environment, {"NO_PROXY", "no_proxy"}))
        settings.no_proxy = std::move(*no_proxy);
    return settings;
}

std::optional<std::string_view> first_header(const Headers& headers, std::string_view name)
{
    for (const Header& header : headers)
        if (equal_ignoring_case(header.name, name))
            return header.value;
    return std::nullopt;
}

Failure offline(const TransportError& error) { return Failure::offline(error.description); }

Failure refusal(std::uint16_t status, std::string code, std::optional<std::uint64_t> retry_after)
{
    switch (status) {
    case 429:
    case 503: return Failure::busy(retry_after);
    case 404: return Failure::not_found();
    default: return Failure::other(status, std::move(code));
    }
}

std::optional<std::uint64_t> retry_after(const Headers& headers)
{
    const auto value = first_header(headers, "Retry-After");
    if (!value || !is_plain_header_value(*value))
        return std::nullopt;
    return unsigned_decimal(*value);
}

std::optional<std::uint64_t> range_start(const Headers& headers)
{
    const auto value = first_header(headers, "Content-Range");
    constexpr std::string_view unit = "bytes ";
    if (!value || !is_plain_header_value(*value) || !value->starts_with(unit))
        return std::nullopt;
    std::string_view rest = value->substr(unit.size());
    return unsigned_decimal(rest.substr(0, rest.find('-')));
}

base::SetupError setup_error(const Failure& failure)
{
    switch (failure.kind()) {
    case Failure::Kind::Offline:
    case Failure::Kind::Busy: return base::SetupError::offline();
    case Failure::Kind::NotFound: return base::SetupError::rejected(std::string(k_no_package));
    case Failure::Kind::Other:
        if (failure.status() == 0)
            return base::SetupError::rejected(failure.text());
        return base::SetupError::rejected(std::to_string(failure.status()) + " " + failure.text());
    }
    return base::SetupError::offline();
}

namespace {

// Finds the string under "code" in a top-level object; any other document leaves it empty.
class ErrorCodeReader : public base::json::Handler {
public:
    std::string code;

    base::json::Status on_scalar(const base::json::Scalar& value) override
    {
        if (m_depth == 1 && m_at_code)
            code = value.kind == base::json::Scalar::Kind::String ? std::string(value.text) : std::string();
        m_at_code = false;
        if (m_depth == 0)
            m_top_is_object = false;
        return {};
    }
    base::json::Status on_start(base::json::Container container) override
    {
        if (m_depth == 0)
            m_top_is_object = container == base::json::Container::Object;
        if (m_depth == 1 && m_at_code)
            code.clear();
        m_at_code = false;
        ++m_depth;
        return {};
    }
    base::json::Status on_key(std::string_view key) override
    {
        m_at_code = m_depth == 1 && m_top_is_object && key == "code";
        return {};
    }
    base::json::Status on_end(base::json::Container) override
    {
        --m_depth;
        return {};
    }

private:
    int m_depth = 0;
    bool m_top_is_object = false;
    bool m_at_code = false;
};

} // namespace

Failure refusal_of(const Reply& reply)
{
    ErrorCodeReader reader;
    std::string code;
    if (base::json::read(reply.body, reader).has_value())
        code = std::move(reader.code);
    return refusal(reply.status, std::move(code), retry_after(reply.headers));
}

// ---------------------------------------------------------------------------------------------
// Request

Request::Request(EventLoop& loop, Receiver& receiver, Limits limits)
    : m_loop(loop), m_receiver(receiver), m_limits(limits)
{
}

Request::~Request()
{
    if (!m_finished)
        m_loop.detach(this);
    curl_easy_cleanup(m_easy);
    curl_slist_free_all(m_headers);
}

void Request::resume()
{
    if (!m_paused || m_finished)
        return;
    m_paused = false;
    m_clock_start = Clock::now();
    // May hand over the held piece at once, and the receiver may pause again.
    curl_easy_pause(m_easy, CURLPAUSE_CONT);
}

int Request::prereq_callback(void* self, char*, char*, int, int)
{
    auto* request = static_cast<Request*>(self);
    request->m_phase = Phase::Head;
    request->m_clock_start = Clock::now();
    return CURL_PREREQFUNC_OK;
}

std::size_t Request::header_callback(char* data, std::size_t size, std::size_t count, void* self)
{
    auto* request = static_cast<Request*>(self);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
        // A new head: after a redirect the earlier one no longer counts.
        request->m_head = Head{};
        request->m_location_seen = false;
        long status = 0;
        curl_easy_getinfo(request->m_easy, CURLINFO_RESPONSE_CODE, &status);
        request->m_head.status = static_cast<std::uint16_t>(status);
        return length;
    }
    if (line.empty()) {
        const std::uint16_t status = request->m_head.status;
        const bool followed = status >= 300 && status <= 399 && request->m_location_seen;
        if (status < 200 || followed || request->m_head_delivered)
            return length;
        request->m_phase = Phase::Body;
        request->m_clock_start = Clock::now();
        return request->deliver_head() == Flow::Stop ? 0 : length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return length;
    Header header{std::string(trim(line.substr(0, colon), is_blank)), std::string(trim(line.substr(colon + 1), is_blank))};
    if (equal_ignoring_case(header.name, "Location"))
        request->m_location_seen = true;
    request->m_head.headers.push_back(std::move(header));
    return length;
}

std::size_t Request::write_callback(char* data, std::size_t size, std::size_t count, void* self)
{
    auto* request = static_cast<Request*>(self);
    const std::size_t length = size * count;
    if (!request->m_head_delivered && request->deliver_head() == Flow::Stop)
        return 0;
    request->m_phase = Phase::Body;
    switch (request->m_receiver.on_body(std::string_view(data, length))) {
    case Flow::Continue: request->m_clock_start = Clock::now(); return length;
    case Flow::Pause: request->m_paused = true; return CURL_WRITEFUNC_PAUSE;
    case Flow::Stop: request->m_stopped = true; return 0;
    }
    return 0;
}

Flow Request::deliver_head()
{
    m_head_delivered = true;
    const Flow flow = m_receiver.on_head(m_head);
    if (flow == Flow::Stop)
        m_stopped = true;
    return flow;
}

void Request::complete(CURLcode code)
{
    m_loop.detach(this);
    m_finished = true;
    if (m_stopped)
        return;
    if (code == CURLE_OK) {
        if (!m_head_delivered)
            deliver_head();
        return;
    }
    std::string description = curl_easy_strerror(code);
    if (m_error_buffer[0] != '\0')
        description += std::string(": ") + m_error_buffer;
    m_error = TransportError{std::move(description)};
}

void Request::fail(std::string description)
{
    m_loop.detach(this);
    m_finished = true;
    m_error = TransportError{std::move(description)};
}

std::optional<Clock::time_point> Request::deadline() const
{
    if (m_finished || m_paused || m_phase == Phase::Connecting)
        return std::nullopt;
    return m_clock_start + m_limits.read;
}

// ---------------------------------------------------------------------------------------------
// Server

base::Result<std::shared_ptr<Server>, std::string> Server::create(std::string_view base,
                                                                   std::shared_ptr<EventLoop> loop, Options options)
{
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!(info->features & CURL_VERSION_SSL) || !info->ssl_version ||
        std::strncmp(info->ssl_version, "OpenSSL", 7) != 0)
        return base::fail(std::string("the HTTP client has no OpenSSL TLS layer"));

    std::shared_ptr<Server> server(new Server());
    server->m_loop = std::move(loop);
    server->m_limits = options.limits;
    CURL* easy = curl_easy_init();
    if (!easy)
        return base::fail(std::string("the HTTP client could not be created"));
    server->m_template = easy;

    const ProxySettings proxy = proxy_from_environment(options.environment);
    const std::string agent = user_agent();
    std::string error;
    set(easy, CURLOPT_NOSIGNAL, 1L, error);
    set(easy, CURLOPT_PROTOCOLS_STR, "https", error);
    set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https", error);
    set(easy, CURLOPT_FOLLOWLOCATION, 1L, error);
    set(easy, CURLOPT_MAXREDIRS, 10L, error);
    set(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1), error);
    set(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3), error);
    set(easy, CURLOPT_SSL_VERIFYPEER, 1L, error);
    set(easy, CURLOPT_SSL_VERIFYHOST, 2L, error);
    set(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr), error);
    set(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr), error);
    set(easy, CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr), error);
    set(easy, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr), error);
    set(easy, CURLOPT_SSL_CTX_FUNCTION, &use_system_trust, error);
    set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.limits.connect.count()), error);
    // Whole seconds compared with ">": 89 keeps a connection while it has been idle under 90 s.
    set(easy, CURLOPT_MAXAGE_CONN, 89L, error);
    set(easy, CURLOPT_USERAGENT, agent.c_str(), error);
    // Always set, so the library never reads the environment on its own.
    set(easy, CURLOPT_PROXY, proxy.proxy.c_str(), error);
    set(easy, CURLOPT_NOPROXY, proxy.no_proxy.c_str(), error);
    set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L, error);
    if (!error.empty())
        return base::fail(std::move(error));

    std::string_view trimmed = base;
    while (!trimmed.empty() && trimmed.back() == '/')
        trimmed.remove_suffix(1);
    server->m_base = std::string(trimmed);
    return server;
}

Server::~Server() { curl_easy_cleanup(m_template); }

std::unique_ptr<Request> Server::start_get(std::string_view path_and_query, const Headers& extra,
                                           Receiver& receiver) const
{
    std::unique_ptr<Request> request(new Request(*m_loop, receiver, m_limits));
    request->m_easy = curl_easy_duphandle(m_template);
    assert(request->m_easy);
    for (const Header& header : extra)
        request->m_headers = curl_slist_append(request->m_headers, (header.name + ": " + header.value).c_str());

    CURL* easy = request->m_easy;
    const std::string url = m_base + std::string(path_and_query);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request->m_headers);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, request.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, request->m_error_buffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Request::header_callback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, request.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Request::write_callback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, request.get());
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Request::prereq_callback);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, request.get());
    m_loop->attach(request.get());
    return request;
}

base::Result<Reply, TransportError> Server::get(std::string_view path_and_query, const Headers& extra) const
{
    Reply reply;
    BufferReceiver receiver(reply);
    const auto request = start_get(path_and_query, extra, receiver);
    m_loop->run([&] { return request->finished(); });
    if (request->error())
        return base::fail(*request->error());
    return reply;
}

} // namespace remote
