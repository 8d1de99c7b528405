#pragma once
// Stand-ins for the CoreFoundation, Security and CFNetwork C functions that the macOS layer's
// certificate trust and proxy settings call, on the recording runtime (objc_double.h): every
// object they hand out is an object of the runtime, so its references are counted, a use after
// the last release or a release too many is a fault, and what is left over shows as live; every
// call is a line of the transcript. The system's answers are scripted per test.
//
// Test-only: never linked into the product.

#include "platform/mac/objc_double.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace cf_double {

// Starts a test: the runtime's calls and objects, the scripts and the records are fresh.
void install();

// Objects as the system hands them out, each with one reference for the caller.
id string(const std::string& text);
id number(std::int64_t value);
id url(const std::string& text);
id array(const std::vector<id>& items);                        // takes over the items' references
id dictionary(const std::vector<std::pair<id, id>>& entries);  // takes over keys' and values' references
id error(const std::string& description);
// A constant the frameworks export (kCFProxyTypeHTTP, ...), by its name.
id constant(const std::string& name);

// Objects of these stand-ins made in this test and not released, by label.
std::vector<std::string> live_objects();

// ---- Security -------------------------------------------------------------------------------

struct SecurityScript {
    std::set<std::size_t> unreadable;      // certificates, counted from 0 in creation order, not read
    bool policy_fails = false;             // SecPolicyCreateSSL answers NULL
    std::int32_t create_status = 0;        // SecTrustCreateWithCertificates' status
    bool failed_create_hands_object = true; // with a status other than 0 a trust object comes back anyway
    bool trusted = true;
    std::optional<std::string> refusal;    // not trusted: the CFError's description (none: no CFError)
};
SecurityScript& security();

// What one trust object was made for.
struct Evaluation {
    std::vector<std::vector<std::uint8_t>> certificates; // in the order of the array handed over
    std::string host;                                     // the SSL policy's host name
    bool server = false;                                  // the SSL policy is for a server
    bool evaluated = false;
};
std::vector<Evaluation> evaluations();

// ---- CFNetwork ------------------------------------------------------------------------------

// One proxy of an answer: type is the constant's name ("kCFProxyTypeHTTP"); location is a PAC
// file's address or an inline script.
struct ProxyEntry {
    std::string type;
    std::string host;
    std::optional<std::int64_t> port;
    std::string location;
};

struct NetworkScript {
    bool no_settings = false;            // CFNetworkCopySystemProxySettings answers NULL
    std::vector<ProxyEntry> proxies;     // CFNetworkCopyProxiesForURL for any host not excepted
    std::vector<std::string> exceptions; // hosts answered with kCFProxyTypeNone
    enum class Script : std::uint8_t {
        Answers,  // the script's proxies come back through the callback (or the inline answer)
        Fails,    // an error comes back instead
        TimesOut, // nothing comes back: the run loop runs until the time given is over
    };
    Script script = Script::Answers;
    std::vector<ProxyEntry> script_proxies;
};
NetworkScript& network();

// The targets CFNetworkCopyProxiesForURL and the scripts were asked for.
std::vector<std::string> asked_urls();
// One CFRunLoopRunInMode.
struct Run {
    std::string mode;
    double seconds = 0;
    bool stopped = false; // ended by CFRunLoopStop rather than by the time given
};
std::vector<Run> runs();
// Run-loop sources handed out and those invalidated.
std::size_t sources_made();
std::size_t sources_invalidated();

} // namespace cf_double

// ---- Shared by the stand-ins' files ---------------------------------------------------------

namespace cf_double::detail {

// An object of class_name ("CFString", "SecTrust", ...) with one reference.
objc_double::Object* make(const char* class_name);
// The object behind a reference handed to function, or null after a fault: a NULL, something that
// is not an object, a released object, or (with expected set) an object of another class.
objc_double::Object* use(const void* reference, const char* function, const char* expected = nullptr);
// The text for the transcript: a label, a string's text in quotes, or NULL.
std::string show(const void* reference);
// A call of a C function, and its result once known.
std::size_t begin(const char* function, std::vector<std::string> arguments);
void end(std::size_t call, const std::string& result);

struct Records {
    SecurityScript security;
    std::size_t certificates_made = 0;
    std::vector<Evaluation> evaluations;
    NetworkScript network;
    std::vector<std::string> asked_urls;
    std::vector<Run> runs;
    std::vector<objc_double::Object*> sources;
    std::size_t sources_invalidated = 0;
    bool stop_requested = false;
};
Records& records();

} // namespace cf_double::detail
