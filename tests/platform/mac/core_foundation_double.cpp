// CoreFoundation's objects and functions on the recording runtime: strings, data, numbers, URLs,
// arrays, dictionaries, errors and the run loop, as far as the layer uses them.

#include "platform/mac/core_foundation_double.h"

#include "platform/mac/core_foundation.h"

#include <cstring>
#include <map>

using objc_double::Object;
using objc_double::Runtime;
using namespace cf_double::detail;

// Only its address matters: arrays made with it retain and release their items.
struct CFArrayCallBacks {
    long version;
};
extern "C" const CFArrayCallBacks kCFTypeArrayCallBacks{0};

namespace cf_double {

namespace {

const char* const k_classes[] = {"CFString", "CFData",          "CFNumber",       "CFURL",     "CFArray",
                                 "CFDictionary", "CFError",     "CFRunLoop",      "CFRunLoopSource",
                                 "SecCertificate", "SecPolicy", "SecTrust"};

// Type identifiers as CFGetTypeID gives them.
const std::map<std::string, CFTypeID>& type_ids()
{
    static const std::map<std::string, CFTypeID> ids = {
        {"CFString", 7}, {"CFData", 20}, {"CFNumber", 22}, {"CFURL", 29}, {"CFArray", 19}, {"CFDictionary", 18},
        {"CFError", 43}, {"CFRunLoop", 44}, {"CFRunLoopSource", 46}, {"SecCertificate", 60}, {"SecPolicy", 61},
        {"SecTrust", 62}};
    return ids;
}

Object* as_object(const void* reference) { return static_cast<Object*>(const_cast<void*>(reference)); }

bool is_ours(const Object* o)
{
    if (!o || !o->isa)
        return false;
    for (const char* name : k_classes)
        if (o->isa->name == name)
            return true;
    return false;
}

std::map<std::string, Object*>& constants()
{
    static auto* table = new std::map<std::string, Object*>;
    return *table;
}

} // namespace

namespace detail {

Records& records()
{
    static auto* r = new Records;
    return *r;
}

Object* make(const char* class_name)
{
    return Runtime::get().make(objc_getClass(class_name));
}

Object* use(const void* reference, const char* function, const char* expected)
{
    Runtime& runtime = Runtime::get();
    Object* o = as_object(reference);
    if (!o) {
        runtime.fault(std::string(function) + " given NULL");
        return nullptr;
    }
    if (!is_ours(o)) {
        runtime.fault(std::string(function) + " given something that is not a CoreFoundation object");
        return nullptr;
    }
    if (o->deallocated) {
        runtime.fault(std::string(function) + " given released " + o->label);
        return nullptr;
    }
    if (expected && o->isa->name != expected) {
        runtime.fault(std::string(function) + " given " + o->label + " where a " + expected + " belongs");
        return nullptr;
    }
    return o;
}

std::string show(const void* reference)
{
    const Object* o = as_object(reference);
    if (!o)
        return "NULL";
    if (!is_ours(o))
        return "(not an object)";
    if (o->isa->name == "CFString" && !o->constant)
        return "\"" + o->text + "\"";
    return o->label;
}

std::size_t begin(const char* function, std::vector<std::string> arguments)
{
    objc_double::Call call;
    call.selector = function;
    call.arguments = std::move(arguments);
    return Runtime::get().record(std::move(call));
}

void end(std::size_t call, const std::string& result) { Runtime::get().complete(call, result); }

} // namespace detail

void install()
{
    static const bool defined = [] {
        for (const char* name : k_classes)
            objc_double::define_class(name, nullptr);
        return true;
    }();
    (void)defined;
    // The frameworks' constants may have been made before the classes existed.
    for (auto& [name, o] : constants())
        o->isa = objc_getClass("CFString");
    Runtime::get().reset();
    records() = Records{};
}

id string(const std::string& text)
{
    Object* o = make("CFString");
    o->text = text;
    return o;
}

id number(std::int64_t value)
{
    Object* o = make("CFNumber");
    o->values["value"] = value;
    o->text = std::to_string(value);
    return o;
}

id url(const std::string& text)
{
    Object* o = make("CFURL");
    o->text = text;
    // CFURLGetString's answer lives as long as the URL.
    o->links["retained:string"] = string(text);
    return o;
}

id array(const std::vector<id>& items)
{
    Object* o = make("CFArray");
    o->items = items;
    return o;
}

id dictionary(const std::vector<std::pair<id, id>>& entries)
{
    Object* o = make("CFDictionary");
    for (const auto& [key, value] : entries) {
        o->items.push_back(key);
        o->items.push_back(value);
    }
    return o;
}

id error(const std::string& description)
{
    Object* o = make("CFError");
    o->text = description;
    return o;
}

id constant(const std::string& name)
{
    Object*& o = constants()[name];
    if (!o) {
        o = new Object;
        o->isa = objc_getClass("CFString"); // null before install(), which sets it
        o->text = name;
        o->label = name;
        o->constant = true;
    }
    return o;
}

std::vector<std::string> live_objects()
{
    std::vector<std::string> labels;
    for (const char* name : k_classes)
        for (Object* o : Runtime::get().live_objects(name))
            labels.push_back(o->label);
    return labels;
}

} // namespace cf_double

// ---- The C functions --------------------------------------------------------------------------

using cf_double::detail::begin;
using cf_double::detail::end;
using cf_double::detail::show;
using cf_double::detail::use;

namespace {

template <typename T>
const T* value_of(const Object* o, const char* name)
{
    auto it = o->values.find(name);
    return it == o->values.end() ? nullptr : std::any_cast<T>(&it->second);
}

bool equal(const Object* a, const Object* b)
{
    if (a == b)
        return true;
    return a && b && a->isa->name == "CFString" && b->isa->name == "CFString" && a->text == b->text;
}

// UTF-16 units of UTF-8 text, as CFStringGetLength counts them.
CFIndex utf16_length(const std::string& text)
{
    CFIndex units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80)
            continue;
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

} // namespace

extern "C" {

CFTypeRef CFRetain(CFTypeRef object)
{
    const std::size_t call = begin("CFRetain", {show(object)});
    if (use(object, "CFRetain"))
        Runtime::get().retain(static_cast<id>(const_cast<void*>(object)));
    end(call, show(object));
    return object;
}

void CFRelease(CFTypeRef object)
{
    begin("CFRelease", {show(object)});
    Object* o = static_cast<Object*>(const_cast<void*>(object));
    if (!o) {
        Runtime::get().fault("CFRelease(NULL): the system would crash");
        return;
    }
    if (o->deallocated) {
        Runtime::get().fault("CFRelease of released " + o->label);
        return;
    }
    if (use(object, "CFRelease"))
        Runtime::get().release(o);
}

CFTypeID CFGetTypeID(CFTypeRef object)
{
    const Object* o = use(object, "CFGetTypeID");
    return o ? cf_double::type_ids().at(o->isa->name) : 0;
}

Boolean CFEqual(CFTypeRef first, CFTypeRef second)
{
    const Object* a = use(first, "CFEqual");
    const Object* b = use(second, "CFEqual");
    return a && b && equal(a, b);
}

CFTypeID CFStringGetTypeID(void) { return cf_double::type_ids().at("CFString"); }
CFTypeID CFNumberGetTypeID(void) { return cf_double::type_ids().at("CFNumber"); }
CFTypeID CFURLGetTypeID(void) { return cf_double::type_ids().at("CFURL"); }
CFTypeID CFDictionaryGetTypeID(void) { return cf_double::type_ids().at("CFDictionary"); }

CFDataRef CFDataCreate(CFAllocatorRef, const std::uint8_t* bytes, CFIndex length)
{
    const std::size_t call = begin("CFDataCreate", {"NULL", std::to_string(length) + " bytes"});
    Object* o = cf_double::detail::make("CFData");
    o->bytes.assign(bytes, bytes + length);
    end(call, o->label);
    return reinterpret_cast<CFDataRef>(o);
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const std::uint8_t* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean)
{
    const std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    const std::size_t call = begin("CFStringCreateWithBytes", {"\"" + text + "\"", std::to_string(encoding)});
    if (encoding != mac::k_utf8_string_encoding)
        Runtime::get().fault("CFStringCreateWithBytes with an encoding other than UTF-8");
    id o = cf_double::string(text);
    end(call, show(o));
    return reinterpret_cast<CFStringRef>(o);
}

CFIndex CFStringGetLength(CFStringRef string)
{
    const Object* o = use(string, "CFStringGetLength", "CFString");
    return o ? utf16_length(o->text) : 0;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding)
{
    if (encoding != mac::k_utf8_string_encoding)
        Runtime::get().fault("CFStringGetMaximumSizeForEncoding with an encoding other than UTF-8");
    return length * 3;
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex size, CFStringEncoding encoding)
{
    const std::size_t call = begin("CFStringGetCString", {show(string), std::to_string(size)});
    const Object* o = use(string, "CFStringGetCString", "CFString");
    if (encoding != mac::k_utf8_string_encoding)
        Runtime::get().fault("CFStringGetCString with an encoding other than UTF-8");
    // As the system does: a buffer too small for the text and its terminator gets nothing.
    const bool fits = o && static_cast<CFIndex>(o->text.size()) + 1 <= size;
    if (fits)
        std::memcpy(buffer, o->text.c_str(), o->text.size() + 1);
    end(call, fits ? "YES" : "NO");
    return fits;
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count, const CFArrayCallBacks* callbacks)
{
    const std::size_t call = begin("CFArrayCreate", {"NULL", std::to_string(count) + " values"});
    if (callbacks != &kCFTypeArrayCallBacks)
        Runtime::get().fault("CFArrayCreate without kCFTypeArrayCallBacks: the items would not be retained");
    std::vector<id> items;
    for (CFIndex i = 0; i < count; ++i)
        if (use(values[i], "CFArrayCreate")) {
            Runtime::get().retain(static_cast<id>(const_cast<void*>(values[i])));
            items.push_back(static_cast<id>(const_cast<void*>(values[i])));
        }
    id o = cf_double::array(items);
    end(call, show(o));
    return reinterpret_cast<CFArrayRef>(o);
}

CFIndex CFArrayGetCount(CFArrayRef array)
{
    const Object* o = use(array, "CFArrayGetCount", "CFArray");
    return o ? static_cast<CFIndex>(o->items.size()) : 0;
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index)
{
    const Object* o = use(array, "CFArrayGetValueAtIndex", "CFArray");
    if (!o)
        return nullptr;
    if (index < 0 || static_cast<std::size_t>(index) >= o->items.size()) {
        Runtime::get().fault("CFArrayGetValueAtIndex past the end of " + o->label);
        return nullptr;
    }
    return o->items[static_cast<std::size_t>(index)];
}

const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key)
{
    const Object* o = use(dictionary, "CFDictionaryGetValue", "CFDictionary");
    const Object* k = use(key, "CFDictionaryGetValue");
    if (!o || !k)
        return nullptr;
    for (std::size_t i = 0; i + 1 < o->items.size(); i += 2)
        if (equal(static_cast<Object*>(o->items[i]), k))
            return o->items[i + 1];
    return nullptr;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value)
{
    const Object* o = use(number, "CFNumberGetValue", "CFNumber");
    if (!o)
        return false;
    const std::int64_t stored = *value_of<std::int64_t>(o, "value");
    if (type != mac::k_number_sint64_type) {
        Runtime::get().fault("CFNumberGetValue for a type other than kCFNumberSInt64Type");
        return false;
    }
    std::memcpy(value, &stored, sizeof stored);
    return true;
}

CFURLRef CFURLCreateWithBytes(CFAllocatorRef, const std::uint8_t* bytes, CFIndex length, CFStringEncoding encoding,
                              CFURLRef base)
{
    const std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    const std::size_t call = begin("CFURLCreateWithBytes", {"\"" + text + "\"", std::to_string(encoding), show(base)});
    // What the system cannot make a URL of: no text, or white space in it.
    if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos) {
        end(call, "NULL");
        return nullptr;
    }
    id o = cf_double::url(text);
    end(call, show(o));
    return reinterpret_cast<CFURLRef>(o);
}

CFStringRef CFURLGetString(CFURLRef url)
{
    const Object* o = use(url, "CFURLGetString", "CFURL");
    return o ? reinterpret_cast<CFStringRef>(o->links.at("retained:string")) : nullptr;
}

CFStringRef CFErrorCopyDescription(CFErrorRef error)
{
    const std::size_t call = begin("CFErrorCopyDescription", {show(error)});
    const Object* o = use(error, "CFErrorCopyDescription", "CFError");
    id description = o ? cf_double::string(o->text) : nullptr;
    end(call, show(description));
    return reinterpret_cast<CFStringRef>(description);
}

// ---- The run loop: sources of the stand-ins only (CFNetwork's scripts) -------------------------

CFRunLoopRef CFRunLoopGetCurrent(void)
{
    static Object* loop = [] {
        auto* o = new Object;
        o->isa = objc_getClass("CFRunLoop");
        o->label = "CFRunLoop(current)";
        o->constant = true;
        return o;
    }();
    return reinterpret_cast<CFRunLoopRef>(loop);
}

void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef mode)
{
    begin("CFRunLoopAddSource", {show(loop), show(source), show(mode)});
    Object* s = use(source, "CFRunLoopAddSource", "CFRunLoopSource");
    const Object* m = use(mode, "CFRunLoopAddSource", "CFString");
    if (s && m)
        s->values["mode"] = m->text;
}

void CFRunLoopRemoveSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef mode)
{
    begin("CFRunLoopRemoveSource", {show(loop), show(source), show(mode)});
    Object* s = use(source, "CFRunLoopRemoveSource", "CFRunLoopSource");
    const Object* m = use(mode, "CFRunLoopRemoveSource", "CFString");
    if (s && m && value_of<std::string>(s, "mode") && *value_of<std::string>(s, "mode") == m->text)
        s->values.erase("mode");
}

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source)
{
    begin("CFRunLoopSourceInvalidate", {show(source)});
    if (Object* s = use(source, "CFRunLoopSourceInvalidate", "CFRunLoopSource"); s && !value_of<bool>(s, "invalid")) {
        s->values["invalid"] = true;
        ++records().sources_invalidated;
    }
}

void CFRunLoopStop(CFRunLoopRef loop)
{
    begin("CFRunLoopStop", {show(loop)});
    if (loop != CFRunLoopGetCurrent())
        Runtime::get().fault("CFRunLoopStop of a run loop other than the current one");
    records().stop_requested = true;
}

} // extern "C"
