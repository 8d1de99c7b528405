// CFNetwork's proxy settings on the recording runtime: the system's settings, the proxies they
// give for an address (with the exception list applied), and proxy scripts, fetched ones through
// a run-loop source and inline ones at once, answering, failing or never answering as scripted.

#include "platform/mac/core_foundation_double.h"

#include "platform/mac/cfnetwork.h"

using objc_double::Object;
using objc_double::Runtime;
using namespace cf_double::detail;

namespace cf_double {

// These accessors read the shared records that the calls below write. network() hands back a
// reference, so a test can change the script between two calls and the next call answers by it,
// while asked_urls() and runs() return copies.
NetworkScript& network() { return records().network; }
std::vector<std::string> asked_urls() { return records().asked_urls; }
std::vector<Run> runs() { return records().runs; }
std::size_t sources_made() { return records().sources.size(); }
std::size_t sources_invalidated() { return records().sources_invalidated; }

} // namespace cf_double

namespace {

// Runs while the exported constants below are initialised, ahead of any test's install(), so
// cf_double::constant has to work that early. Comparing a dictionary's keys with these constants
// relies on the same name giving the same object.
CFStringRef exported(const char* name) { return reinterpret_cast<CFStringRef>(cf_double::constant(name)); }

// entry.type is the name of a constant, not a free text. Keys are left out when the entry has
// nothing for them: type kCFProxyTypeHTTP with host "proxy" and port 8080 gives three pairs, and
// kCFProxyTypeNone with no host or port gives the type alone.
id entry_dictionary(const cf_double::ProxyEntry& entry)
{
    std::vector<std::pair<id, id>> items{{cf_double::constant("kCFProxyTypeKey"), cf_double::constant(entry.type)}};
    if (!entry.host.empty())
        items.emplace_back(cf_double::constant("kCFProxyHostNameKey"), cf_double::string(entry.host));
    if (entry.port)
        items.emplace_back(cf_double::constant("kCFProxyPortNumberKey"), cf_double::number(*entry.port));
    // location has two readings, chosen by the type: an address to fetch the script from here, the
    // script's own text below. For other types it is ignored.
    if (entry.type == "kCFProxyTypeAutoConfigurationURL")
        items.emplace_back(cf_double::constant("kCFProxyAutoConfigurationURLKey"), cf_double::url(entry.location));
    if (entry.type == "kCFProxyTypeAutoConfigurationJavaScript")
        items.emplace_back(cf_double::constant("kCFProxyAutoConfigurationJavaScriptKey"),
                           cf_double::string(entry.location));
    return cf_double::dictionary(items);
}

// Keeps the order of the entries. An empty list gives an empty array, not NULL, so callers can
// tell "no proxies" from a failed call.
id answer(const std::vector<cf_double::ProxyEntry>& entries)
{
    std::vector<id> items;
    for (const auto& entry : entries)
        items.push_back(entry_dictionary(entry));
    return cf_double::array(items);
}

// The host of an address such as "https://name:port/path" or "https://[::1]:port".
std::string host_of(const std::string& url)
{
    const auto start = url.find("://");
    std::string rest = start == std::string::npos ? url : url.substr(start + 3);
    rest = rest.substr(0, rest.find('/'));
    // A bracketed IPv6 host contains colons itself, so it ends at the bracket instead:
    // "[::1]:8443" gives "::1", without brackets. An exception for it must be written the same
    // way.
    if (!rest.empty() && rest.front() == '[')
        return rest.substr(1, rest.find(']') - 1);
    return rest.substr(0, rest.find(':'));
}

} // namespace

extern "C" {

const CFStringRef kCFProxyTypeKey = exported("kCFProxyTypeKey");
const CFStringRef kCFProxyHostNameKey = exported("kCFProxyHostNameKey");
const CFStringRef kCFProxyPortNumberKey = exported("kCFProxyPortNumberKey");
const CFStringRef kCFProxyAutoConfigurationURLKey = exported("kCFProxyAutoConfigurationURLKey");
const CFStringRef kCFProxyAutoConfigurationJavaScriptKey = exported("kCFProxyAutoConfigurationJavaScriptKey");
const CFStringRef kCFProxyTypeNone = exported("kCFProxyTypeNone");
const CFStringRef kCFProxyTypeHTTP = exported("kCFProxyTypeHTTP");
const CFStringRef kCFProxyTypeHTTPS = exported("kCFProxyTypeHTTPS");
const CFStringRef kCFProxyTypeSOCKS = exported("kCFProxyTypeSOCKS");
const CFStringRef kCFProxyTypeAutoConfigurationURL = exported("kCFProxyTypeAutoConfigurationURL");
const CFStringRef kCFProxyTypeAutoConfigurationJavaScript = exported("kCFProxyTypeAutoConfigurationJavaScript");

CFDictionaryRef CFNetworkCopySystemProxySettings(void)
{
    // Each return path below closes the call with end(), so the transcript shows the result next
    // to the arguments.
    const std::size_t call = begin("CFNetworkCopySystemProxySettings", {});
    if (records().network.no_settings) {
        end(call, "NULL");
        return nullptr;
    }
    std::vector<id> exceptions;
    for (const auto& host : records().network.exceptions)
        exceptions.push_back(cf_double::string(host));
    Object* settings = static_cast<Object*>(
        cf_double::dictionary({{cf_double::string("ExceptionsList"), cf_double::array(exceptions)}}));
    // Marks the dictionary as the one this call made; CFNetworkCopyProxiesForURL looks for the
    // mark.
    settings->values["system settings"] = true;
    end(call, settings->label);
    // The caller owns the result, by Core Foundation's rule for Copy functions, and must release
    // it for all_released() to pass.
    return reinterpret_cast<CFDictionaryRef>(settings);
}

CFArrayRef CFNetworkCopyProxiesForURL(CFURLRef url, CFDictionaryRef settings)
{
    const std::size_t call = begin("CFNetworkCopyProxiesForURL", {show(url), show(settings)});
    const Object* target = use(url, "CFNetworkCopyProxiesForURL", "CFURL");
    const Object* given = use(settings, "CFNetworkCopyProxiesForURL", "CFDictionary");
    if (!target || !given) {
        end(call, "NULL");
        return nullptr;
    }
    // The fault is only recorded and the call still answers; the test fails later, when it checks
    // all_released().
    if (!given->values.count("system settings"))
        Runtime::get().fault("CFNetworkCopyProxiesForURL given a dictionary that is not the system's settings");
    records().asked_urls.push_back(target->text);
    const auto& script = records().network;
    bool excepted = false;
    for (const auto& host : script.exceptions)
        excepted = excepted || host == host_of(target->text);
    id proxies = excepted ? answer({{"kCFProxyTypeNone", "", std::nullopt, ""}}) : answer(script.proxies);
    end(call, show(proxies));
    return reinterpret_cast<CFArrayRef>(proxies);
}

CFRunLoopSourceRef CFNetworkExecuteProxyAutoConfigurationURL(CFURLRef script_url, CFURLRef target,
                                                             CFProxyAutoConfigurationResultCallback callback,
                                                             CFStreamClientContext* context)
{
    const std::size_t call = begin("CFNetworkExecuteProxyAutoConfigurationURL", {show(script_url), show(target)});
    const Object* script = use(script_url, "CFNetworkExecuteProxyAutoConfigurationURL", "CFURL");
    const Object* address = use(target, "CFNetworkExecuteProxyAutoConfigurationURL", "CFURL");
    if (!script || !address || !callback || !context) {
        end(call, "NULL");
        return nullptr;
    }
    // Records the address a proxy is wanted for, not the script's own address, which the source
    // keeps as its text.
    records().asked_urls.push_back(address->text);
    // Nothing is fetched or called back here. The source has no "mode" value yet, and
    // CFRunLoopRunInMode passes over it until one is set.
    Object* source = make("CFRunLoopSource");
    source->values["callback"] = callback;
    // Only the info pointer is taken from the context, so what it points to must live until the
    // callback has run. CFRunLoopRunInMode casts both values back by exact type, and std::any_cast
    // throws if the stored type differs.
    source->values["info"] = context->info;
    source->text = script->text;
    records().sources.push_back(source);
    end(call, source->label);
    return reinterpret_cast<CFRunLoopSourceRef>(source);
}

CFArrayRef CFNetworkCopyProxiesForAutoConfigurationScript(CFStringRef script, CFURLRef target, CFErrorRef* error)
{
    const std::size_t call = begin("CFNetworkCopyProxiesForAutoConfigurationScript", {show(script), show(target)});
    const Object* text = use(script, "CFNetworkCopyProxiesForAutoConfigurationScript", "CFString");
    const Object* address = use(target, "CFNetworkCopyProxiesForAutoConfigurationScript", "CFURL");
    if (!text || !address || !error) {
        end(call, "NULL");
        return nullptr;
    }
    records().asked_urls.push_back(address->text);
    // An inline script has nothing to wait for, so TimesOut fails here just like a scripted
    // failure. The error passes to the caller, who must release it; on success *error is left
    // untouched.
    if (records().network.script != cf_double::NetworkScript::Script::Answers) {
        *error = reinterpret_cast<CFErrorRef>(cf_double::error("the proxy script failed"));
        end(call, "NULL " + show(*error));
        return nullptr;
    }
    id proxies = answer(records().network.script_proxies);
    end(call, show(proxies));
    return reinterpret_cast<CFArrayRef>(proxies);
}

std::int32_t CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds, Boolean)
{
    const std::size_t call = begin("CFRunLoopRunInMode", {show(mode), objc_double::describe(seconds)});
    const Object* name = use(mode, "CFRunLoopRunInMode", "CFString");
    if (!name) {
        end(call, "finished");
        return mac::k_run_loop_finished;
    }
    // Recorded before a source is looked for, so a run that finishes at once still appears in
    // runs(), with stopped false.
    records().runs.push_back({name->text, seconds, false});
    Object* source = nullptr;
    for (Object* candidate : records().sources) {
        // The pointer form of any_cast gives null for a source without a mode instead of throwing.
        // With several matches the last one made wins, as the loop does not break.
        const auto* in = std::any_cast<std::string>(&candidate->values["mode"]);
        if (!candidate->deallocated && in && *in == name->text && !candidate->values.count("invalid"))
            source = candidate;
    }
    if (!source) {
        end(call, "finished");
        return mac::k_run_loop_finished;
    }
    // Drops a stop requested before this run, so only one made during the callback counts.
    records().stop_requested = false;
    // A source fires once at most. Under TimesOut it is not marked as fired, so it can still
    // answer in a later run if the script is changed.
    if (!source->values.count("fired") && records().network.script != cf_double::NetworkScript::Script::TimesOut) {
        source->values["fired"] = true;
        auto callback = std::any_cast<CFProxyAutoConfigurationResultCallback>(source->values["callback"]);
        void* info = std::any_cast<void*>(source->values["info"]);
        // The answer is the system's: it goes once the callback has returned.
        if (records().network.script == cf_double::NetworkScript::Script::Answers) {
            id proxies = answer(records().network.script_proxies);
            callback(info, reinterpret_cast<CFArrayRef>(proxies), nullptr);
            Runtime::get().release(proxies);
        } else {
            id failure = cf_double::error("the proxy script could not be fetched");
            callback(info, nullptr, reinterpret_cast<CFErrorRef>(failure));
            Runtime::get().release(failure);
        }
    }
    // No real time passes: seconds is only recorded. A run whose callback did not ask for a stop
    // also reports a time-out, even though the answer was delivered.
    const bool stopped = records().stop_requested;
    records().stop_requested = false;
    records().runs.back().stopped = stopped;
    end(call, stopped ? "stopped" : "timed out");
    return stopped ? mac::k_run_loop_stopped : mac::k_run_loop_timed_out;
}

} // extern "C"
