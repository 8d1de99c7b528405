// The system's proxy settings on macOS, asked once per client for the server's address: the
// settings (CFNetworkCopySystemProxySettings) and the proxies they give for that address
// (CFNetworkCopyProxiesForURL, which applies the exception list). A script named by the answer
// (a PAC file, or automatic discovery) runs on this thread's run loop in a mode of its own, so
// nothing else of the thread runs meanwhile, for a few seconds at most; a script given inline
// runs at once. Every failure is a direct connection.

#include "platform/mac/cfnetwork.h"
#include "update/system_proxy.h"

#include <chrono>
#include <string>
#include <vector>

namespace remote {

namespace {

using mac::Owned;
using Type = SystemProxyEntry::Type;

constexpr std::chrono::milliseconds k_script_bound{5000};
constexpr const char* k_script_mode = "app.vantoria.setup.proxy-script";

const void* value_of(CFDictionaryRef entry, CFStringRef key, CFTypeID type)
{
    const void* value = key ? CFDictionaryGetValue(entry, key) : nullptr;
    return value && CFGetTypeID(value) == type ? value : nullptr;
}

SystemProxyEntry read_entry(const void* value)
{
    SystemProxyEntry entry;
    if (!value || CFGetTypeID(value) != CFDictionaryGetTypeID())
        return entry;
    const auto* dictionary = static_cast<CFDictionaryRef>(value);
    const void* type = value_of(dictionary, kCFProxyTypeKey, CFStringGetTypeID());
    if (!type)
        return entry;
    const std::pair<CFStringRef, Type> known[] = {
        {kCFProxyTypeNone, Type::Direct},
        {kCFProxyTypeHTTP, Type::Http},
        {kCFProxyTypeHTTPS, Type::Https},
        {kCFProxyTypeSOCKS, Type::Socks},
        {kCFProxyTypeAutoConfigurationURL, Type::AutoConfigurationUrl},
        {kCFProxyTypeAutoConfigurationJavaScript, Type::AutoConfigurationScript},
    };
    for (const auto& [name, kind] : known)
        if (name && CFEqual(type, name))
            entry.type = kind;
    if (const void* host = value_of(dictionary, kCFProxyHostNameKey, CFStringGetTypeID()))
        entry.host = mac::cf_utf8(static_cast<CFStringRef>(host)).value_or("");
    if (const void* port = value_of(dictionary, kCFProxyPortNumberKey, CFNumberGetTypeID())) {
        std::int64_t number = 0;
        if (CFNumberGetValue(static_cast<CFNumberRef>(port), mac::k_number_sint64_type, &number))
            entry.port = number;
    }
    if (entry.type == Type::AutoConfigurationUrl) {
        if (const void* url = value_of(dictionary, kCFProxyAutoConfigurationURLKey, CFURLGetTypeID()))
            entry.location = mac::cf_utf8(CFURLGetString(static_cast<CFURLRef>(url))).value_or("");
    } else if (entry.type == Type::AutoConfigurationScript) {
        if (const void* script = value_of(dictionary, kCFProxyAutoConfigurationJavaScriptKey, CFStringGetTypeID()))
            entry.location = mac::cf_utf8(static_cast<CFStringRef>(script)).value_or("");
    }
    return entry;
}

std::vector<SystemProxyEntry> read_entries(CFArrayRef proxies)
{
    std::vector<SystemProxyEntry> entries;
    const CFIndex count = CFArrayGetCount(proxies);
    for (CFIndex i = 0; i < count; ++i)
        entries.push_back(read_entry(CFArrayGetValueAtIndex(proxies, i)));
    return entries;
}

// What the script's callback leaves for the waiting loop.
struct ScriptAnswer {
    bool done = false;
    CFArrayRef proxies = nullptr; // retained: the list is the system's only during the callback
};

void take_script_answer(void* client, CFArrayRef proxies, CFErrorRef error)
{
    auto* answer = static_cast<ScriptAnswer*>(client);
    answer->done = true;
    if (!error && proxies)
        answer->proxies = static_cast<CFArrayRef>(CFRetain(proxies));
    CFRunLoopStop(CFRunLoopGetCurrent());
}

// Fetches and runs the script at script_url for target; nothing when it fails or runs out of time.
Owned<CFArrayRef> run_script_at(CFURLRef script_url, CFURLRef target)
{
    ScriptAnswer answer;
    CFStreamClientContext context{0, &answer, nullptr, nullptr, nullptr};
    const Owned<CFRunLoopSourceRef> source(
        CFNetworkExecuteProxyAutoConfigurationURL(script_url, target, &take_script_answer, &context));
    if (!source)
        return nullptr;
    const Owned<CFStringRef> mode = mac::cf_string(k_script_mode);
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    if (mode && loop) {
        CFRunLoopAddSource(loop, source.get(), mode.get());
        const auto deadline = std::chrono::steady_clock::now() + k_script_bound;
        while (!answer.done) {
            const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
            if (left.count() <= 0)
                break;
            const std::int32_t result = CFRunLoopRunInMode(mode.get(), left.count(), false);
            if (result == mac::k_run_loop_finished || result == mac::k_run_loop_timed_out)
                break;
        }
        CFRunLoopRemoveSource(loop, source.get(), mode.get());
    }
    // From here on the callback can no longer come, so answer may go out of scope.
    CFRunLoopSourceInvalidate(source.get());
    return Owned<CFArrayRef>(answer.proxies);
}

// The proxies the script of entry gives for target; nothing on any failure.
Owned<CFArrayRef> run_script(const void* entry, Type type, CFURLRef target)
{
    const auto* dictionary = static_cast<CFDictionaryRef>(entry);
    if (type == Type::AutoConfigurationUrl) {
        const void* url = value_of(dictionary, kCFProxyAutoConfigurationURLKey, CFURLGetTypeID());
        return url ? run_script_at(static_cast<CFURLRef>(url), target) : nullptr;
    }
    const void* script = value_of(dictionary, kCFProxyAutoConfigurationJavaScriptKey, CFStringGetTypeID());
    if (!script)
        return nullptr;
    CFErrorRef error = nullptr;
    Owned<CFArrayRef> proxies(CFNetworkCopyProxiesForAutoConfigurationScript(static_cast<CFStringRef>(script), target, &error));
    const Owned<CFErrorRef> error_owner(error);
    if (error)
        return nullptr;
    return proxies;
}

} // namespace

std::string system_proxy_for(const std::string& url)
{
    const Owned<CFURLRef> target(CFURLCreateWithBytes(nullptr, reinterpret_cast<const std::uint8_t*>(url.data()),
                                                      static_cast<CFIndex>(url.size()), mac::k_utf8_string_encoding,
                                                      nullptr));
    if (!target)
        return {};
    const Owned<CFDictionaryRef> settings(CFNetworkCopySystemProxySettings());
    if (!settings)
        return {};
    const Owned<CFArrayRef> proxies(CFNetworkCopyProxiesForURL(target.get(), settings.get()));
    if (!proxies)
        return {};
    const auto entries = read_entries(proxies.get());
    const ProxyChoice choice = choose_proxy(entries, AutoConfiguration::Run);
    if (choice.kind != ProxyChoice::Kind::AutoConfiguration)
        return choice.proxy;
    const Owned<CFArrayRef> answer =
        run_script(CFArrayGetValueAtIndex(proxies.get(), static_cast<CFIndex>(choice.entry)),
                   entries[choice.entry].type, target.get());
    if (!answer)
        return {};
    return choose_proxy(read_entries(answer.get()), AutoConfiguration::Skip).proxy;
}

} // namespace remote
