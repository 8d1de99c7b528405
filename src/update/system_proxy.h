#pragma once
// The desktop's own proxy settings, for a client whose environment names no proxy (a program
// opened from the Finder has none of the variables). The platform layer asks the system which
// proxies it would use for the server's address, runs an automatic configuration script when the
// answer says so, and turns the first usable answer into the client's proxy text through
// choose_proxy. Where the desktop has no such settings (Linux here) the answer is always direct.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace remote {

// One proxy of the system's answer for an address, in the system's order.
struct SystemProxyEntry {
    enum class Type : std::uint8_t {
        Direct,                  // no proxy
        Http,                    // a web proxy for plain HTTP
        Https,                   // a web proxy for HTTPS (it speaks HTTP; CONNECT tunnels the TLS)
        Socks,                   // a SOCKS proxy
        AutoConfigurationUrl,    // a script to fetch and run decides (a PAC file, or discovery)
        AutoConfigurationScript, // a script given inline decides
        Other,                   // anything the client cannot use (FTP, unknown types)
    };
    Type type = Type::Other;
    std::string host;                 // Http, Https, Socks: a name or an address
    std::optional<std::int64_t> port; // Http, Https, Socks
    std::string location;             // AutoConfigurationUrl: the script's address; AutoConfigurationScript: the script

    bool operator==(const SystemProxyEntry&) const = default;
};

// Whether an automatic configuration entry counts: not in the answer of a script itself, so a
// script never leads to another.
enum class AutoConfiguration : std::uint8_t { Run, Skip };

// What the client does with the system's answer.
struct ProxyChoice {
    enum class Kind : std::uint8_t {
        Direct,            // no usable proxy, or the system says none
        Proxy,             // proxy holds the client's proxy text
        AutoConfiguration, // the script of entries[entry] decides; running it is the caller's
    };
    Kind kind = Kind::Direct;
    std::string proxy;     // "http://host:port" for a web proxy, "socks5h://host:port" for SOCKS
    std::size_t entry = 0; // AutoConfiguration: which entry

    bool operator==(const ProxyChoice&) const = default;
};

// The first usable entry decides: Direct means a direct connection; a web or SOCKS proxy needs a
// host that is a plain name or address (letters, digits, '-', '.', '_', or an IPv6 address) and a
// port from 1 to 65535; a script entry needs its location. Entries that are not usable are passed
// over; with none left the connection is direct. A SOCKS proxy resolves the server's name itself.
ProxyChoice choose_proxy(const std::vector<SystemProxyEntry>& entries, AutoConfiguration auto_configuration);

// The proxy the desktop's settings give for an https address, as the client's proxy text, or empty
// for a direct connection; every failure on the way (no settings, a script that cannot be fetched,
// fails or takes too long) is a direct connection. May block for a few seconds while a script
// runs. Implemented by the platform layer.
std::string system_proxy_for(const std::string& url);

// The seam the client asks through; tests put their own in its place.
using SystemProxyLookup = std::function<std::string(const std::string& url)>;

} // namespace remote
