#include "update/transfer.h"

#include <algorithm>
#include <cassert>

namespace remote {

// ---------------------------------------------------------------------------------------------
// Transfer

Transfer::Transfer(Transfers& transfers, CURL* easy, const Headers& extra, Receiver& receiver, Limits limits)
    : m_transfers(transfers), m_receiver(receiver), m_limits(limits), m_easy(easy)
{
    for (const Header& header : extra)
        m_headers = curl_slist_append(m_headers, (header.name + ": " + header.value).c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_headers);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_error_buffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::prereq_callback);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
}

Transfer::~Transfer()
{
    if (m_attached)
        m_transfers.detach(*this);
    curl_easy_cleanup(m_easy);
    curl_slist_free_all(m_headers);
}

void Transfer::start()
{
    m_attached = true;
    m_transfers.attach(*this);
}

void Transfer::resume()
{
    if (!m_paused || m_finished)
        return;
    m_paused = false;
    m_clock_start = Clock::now();
    // May hand over the held piece at once, and the receiver may pause again.
    curl_easy_pause(m_easy, CURLPAUSE_CONT);
}

int Transfer::prereq_callback(void* self, char*, char*, int, int)
{
    auto* transfer = static_cast<Transfer*>(self);
    transfer->m_phase = Phase::Head;
    transfer->m_clock_start = Clock::now();
    return CURL_PREREQFUNC_OK;
}

std::size_t Transfer::header_callback(char* data, std::size_t size, std::size_t count, void* self)
{
    auto* transfer = static_cast<Transfer*>(self);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
        // A new head: after a redirect the earlier one no longer counts.
        transfer->m_head = Head{};
        transfer->m_location_seen = false;
        long status = 0;
        curl_easy_getinfo(transfer->m_easy, CURLINFO_RESPONSE_CODE, &status);
        transfer->m_head.status = static_cast<std::uint16_t>(status);
        return length;
    }
    if (line.empty()) {
        const std::uint16_t status = transfer->m_head.status;
        const bool followed = status >= 300 && status <= 399 && transfer->m_location_seen;
        if (status < 200 || followed || transfer->m_head_delivered)
            return length;
        transfer->m_phase = Phase::Body;
        transfer->m_clock_start = Clock::now();
        return transfer->deliver_head() == Flow::Stop ? 0 : length;
    }
    auto header = header_from_line(line);
    if (!header)
        return length;
    if (has_name(*header, "Location"))
        transfer->m_location_seen = true;
    transfer->m_head.headers.push_back(std::move(*header));
    return length;
}

std::size_t Transfer::write_callback(char* data, std::size_t size, std::size_t count, void* self)
{
    auto* transfer = static_cast<Transfer*>(self);
    const std::size_t length = size * count;
    if (!transfer->m_head_delivered && transfer->deliver_head() == Flow::Stop)
        return 0;
    transfer->m_phase = Phase::Body;
    switch (transfer->m_receiver.on_body(std::string_view(data, length))) {
    case Flow::Continue: transfer->m_clock_start = Clock::now(); return length;
    case Flow::Pause: transfer->m_paused = true; return CURL_WRITEFUNC_PAUSE;
    case Flow::Stop: transfer->m_stopped = true; return 0;
    }
    return 0;
}

Flow Transfer::deliver_head()
{
    m_head_delivered = true;
    const Flow flow = m_receiver.on_head(m_head);
    if (flow == Flow::Stop)
        m_stopped = true;
    return flow;
}

void Transfer::complete(CURLcode code)
{
    m_transfers.detach(*this);
    m_attached = false;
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

void Transfer::fail(std::string description)
{
    m_transfers.detach(*this);
    m_attached = false;
    m_finished = true;
    m_error = TransportError{std::move(description)};
}

std::optional<Clock::time_point> Transfer::deadline() const
{
    if (m_finished || m_paused || m_phase == Phase::Connecting)
        return std::nullopt;
    return m_clock_start + m_limits.read;
}

// ---------------------------------------------------------------------------------------------
// Transfers

std::unique_ptr<Transfers> Transfers::create()
{
    std::unique_ptr<Transfers> transfers(new Transfers());
    transfers->m_multi = curl_multi_init();
    if (!transfers->m_multi)
        return nullptr;
    return transfers;
}

Transfers::~Transfers()
{
    assert(m_transfers.empty());
    curl_multi_cleanup(m_multi);
}

void Transfers::attach(Transfer& transfer)
{
    m_transfers.push_back(&transfer);
    curl_multi_add_handle(m_multi, transfer.easy());
}

void Transfers::detach(Transfer& transfer)
{
    curl_multi_remove_handle(m_multi, transfer.easy());
    std::erase(m_transfers, &transfer);
}

void Transfers::perform()
{
    int running = 0;
    curl_multi_perform(m_multi, &running);
}

void Transfers::collect_finished()
{
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        Transfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        const CURLcode code = message->data.result;
        if (transfer)
            transfer->complete(code);
    }
}

std::optional<Clock::time_point> Transfers::enforce_read_limits(Clock::time_point now)
{
    std::optional<Clock::time_point> next;
    // fail() detaches the transfer, so walk by index from the end.
    for (std::size_t i = m_transfers.size(); i-- > 0;) {
        Transfer* transfer = m_transfers[i];
        const auto deadline = transfer->deadline();
        if (!deadline)
            continue;
        if (*deadline <= now) {
            transfer->fail("no data from the server for " + std::to_string(transfer->read_limit().count()) + " ms");
            continue;
        }
        if (!next || *deadline < *next)
            next = deadline;
    }
    return next;
}

void Transfers::wait(std::chrono::milliseconds timeout)
{
    // curl_multi_poll also ends early for curl's own timers.
    curl_multi_poll(m_multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(timeout.count(), 0)), nullptr);
}

void Transfers::wakeup() { curl_multi_wakeup(m_multi); }

} // namespace remote
