#include "platform/mac/objc_double.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

extern "C" {
IMP objc_double_lookup(id receiver, SEL selector, int stret);
void objc_double_nil_method(void);
void objc_double_nil_method_stret(void);
}

namespace objc_double {

namespace {

// Classes, metaclasses, selectors and protocols live for the whole process.
struct Tables {
    std::unordered_map<std::string, std::unique_ptr<objc_selector>> selectors;
    std::map<std::string, objc_class*> classes;
    std::map<std::string, std::unique_ptr<objc_protocol>> protocols;
};

Tables& tables()
{
    static Tables* t = new Tables;
    return *t;
}

std::mutex& table_mutex()
{
    static std::mutex m;
    return m;
}

// The struct returned by a method: whether it travels through objc_msgSend_stret on x86_64
// (anything larger than two eightbytes).
bool returns_in_memory(const std::string& types)
{
    const std::string bare = without_offsets(types);
    if (bare.empty() || bare[0] != '{')
        return false;
    // A structure of doubles only: each 'd' is eight bytes.
    int depth = 0;
    std::size_t doubles = 0;
    bool in_name = false;
    for (char c : bare) {
        if (c == '{') {
            ++depth;
            in_name = true;
        } else if (c == '=') {
            in_name = false;
        } else if (c == '}') {
            if (--depth == 0)
                break;
        } else if (!in_name && c == 'd') {
            ++doubles;
        }
    }
    return doubles * 8 > 16;
}

// Arguments in an encoding after the return type, self and _cmd.
std::size_t argument_count(const std::string& types)
{
    const std::string bare = without_offsets(types);
    std::size_t count = 0;
    std::size_t i = 0;
    auto skip_one = [&](auto&& self_ref) -> void {
        while (i < bare.size() && (bare[i] == 'r' || bare[i] == 'n' || bare[i] == 'o' || bare[i] == 'N'))
            ++i;
        if (i >= bare.size())
            return;
        const char c = bare[i++];
        if (c == '^') {
            self_ref(self_ref);
        } else if (c == '{') {
            int depth = 1;
            while (i < bare.size() && depth > 0) {
                if (bare[i] == '{')
                    ++depth;
                else if (bare[i] == '}')
                    --depth;
                ++i;
            }
        }
    };
    while (i < bare.size()) {
        skip_one(skip_one);
        ++count;
    }
    return count >= 3 ? count - 3 : 0;
}

std::size_t colons(const std::string& selector)
{
    std::size_t n = 0;
    for (char c : selector)
        n += c == ':';
    return n;
}

// Whether a call may come only from the main thread. Apple documents the immutable Foundation
// values, NSThread, NSDate, autorelease pools (each thread has its own), NSWorkspace and
// NSRunningApplication as safe from any thread, and memory management as safe on any object;
// everything else of AppKit belongs to the main thread, the layer's own subclasses included.
bool main_thread_only(const Call& call)
{
    if (call.delivered || call.selector.empty())
        return false;
    if (call.receiver.empty()) // a C function
        return call.selector.rfind("NSAccessibility", 0) == 0;
    if (call.selector == "retain" || call.selector == "release" || call.selector == "autorelease")
        return false;
    static const std::set<std::string> any_thread{"NSObject", "NSString",  "NSArray",  "NSDictionary",
                                                  "NSNumber", "NSURL",     "NSLocale", "NSThread",
                                                  "NSDate",   "NSAutoreleasePool", "NSWorkspace",
                                                  "NSRunningApplication"};
    if (call.class_name == "NSObject")
        return false;
    for (Class c = objc_getClass(call.class_name.c_str()); c; c = c->superclass)
        if (c->name != "NSObject" && any_thread.count(c->name))
            return false;
    return true;
}

const objc_class::Method* find_method(Class cls, SEL selector)
{
    for (Class c = cls; c; c = c->superclass)
        for (const auto& m : c->methods)
            if (m.selector == selector)
                return &m;
    return nullptr;
}

} // namespace

std::string without_offsets(const std::string& types)
{
    std::string out;
    for (char c : types)
        if (c < '0' || c > '9')
            out += c;
    return out;
}

Object* object(id value)
{
    return static_cast<Object*>(value);
}

std::string describe(id value)
{
    if (!value)
        return "nil";
    if (is_class(value))
        return reinterpret_cast<Class>(value)->name;
    Object* o = object(value);
    if (o->isa && o->isa->name == "NSString")
        return "@\"" + o->text + "\"";
    if (o->isa && o->isa->name == "NSNumber")
        return "@(" + o->text + ")";
    if (o->isa && o->isa->name == "NSDictionary") {
        std::string text = "@{";
        for (std::size_t i = 0; i + 1 < o->items.size(); i += 2)
            text += (i ? ", " : "") + describe(o->items[i]) + ": " + describe(o->items[i + 1]);
        return text + "}";
    }
    return o->label;
}
std::string describe(SEL selector)
{
    return selector ? selector->name : "(null selector)";
}
std::string describe(signed char value)
{
    if (value == 1)
        return "YES";
    if (value == 0)
        return "NO";
    return "BOOL(" + std::to_string(value) + ")";
}
std::string describe(unsigned short value)
{
    return std::to_string(value);
}
std::string describe(int value)
{
    return std::to_string(value);
}
std::string describe(long value)
{
    return std::to_string(value);
}
std::string describe(unsigned long value)
{
    return std::to_string(value);
}
std::string describe(double value)
{
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}
std::string describe(const char* text)
{
    return text ? "\"" + std::string(text) + "\"" : "NULL";
}
std::string describe(unsigned char* pointer)
{
    return pointer ? "(bytes)" : "NULL";
}
std::string describe(unsigned char** pointer)
{
    return pointer ? "(planes)" : "NULL";
}
std::string describe(const id* objects)
{
    return objects ? "(objects)" : "NULL";
}
std::string describe(NSPoint point)
{
    return "{" + describe(point.x) + ", " + describe(point.y) + "}";
}
std::string describe(NSRect rect)
{
    return "{{" + describe(rect.origin.x) + ", " + describe(rect.origin.y) + "}, {" + describe(rect.size.width) + ", " +
           describe(rect.size.height) + "}}";
}
std::string describe(Class cls)
{
    return cls ? cls->name : "Nil";
}

std::string Call::line() const
{
    std::string text;
    if (delivered)
        text = "=> ";
    if (selector.empty()) // a note
        return receiver;
    if (receiver.empty()) { // a C function
        text += selector + "(";
        for (std::size_t i = 0; i < arguments.size(); ++i)
            text += (i ? ", " : "") + arguments[i];
        return text + ")" + (result.empty() ? "" : " -> " + result);
    }
    text += (class_method ? "+[" : "-[") + receiver + " " + selector + "]";
    for (const auto& a : arguments)
        text += " " + a;
    if (!result.empty())
        text += " -> " + result;
    return text;
}

Runtime& Runtime::get()
{
    static Runtime* runtime = new Runtime;
    return *runtime;
}

void Runtime::reset()
{
    std::lock_guard lock(m_mutex);
    m_calls.clear();
    m_faults.clear();
    m_scripts.clear();
    m_pools.clear();
    m_faults_expected = false;
    m_first_of_test = m_objects.size();
    m_main_thread = std::this_thread::get_id();
    m_threads = {{m_main_thread, 0}};
    std::lock_guard tables_lock(table_mutex());
    for (auto& [name, cls] : tables().classes)
        cls->instances = 0;
}

bool Runtime::on_main_thread() const
{
    std::lock_guard lock(m_mutex);
    return std::this_thread::get_id() == m_main_thread;
}

std::vector<Call> Runtime::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::string Runtime::transcript() const
{
    std::lock_guard lock(m_mutex);
    std::string text;
    for (const auto& c : m_calls)
        text += (c.thread ? "[thread " + std::to_string(c.thread) + "] " : std::string()) + c.line() + "\n";
    for (const auto& f : m_faults)
        text += "FAULT: " + f + "\n";
    return text;
}

void Runtime::note(const std::string& text)
{
    Call call;
    call.receiver = "-- " + text;
    record(std::move(call));
}

void Runtime::fault(const std::string& message)
{
    {
        std::lock_guard lock(m_mutex);
        m_faults.push_back(message);
    }
    if (!m_faults_expected)
        ADD_FAILURE() << "objc runtime: " << message;
}

std::vector<std::string> Runtime::faults() const
{
    std::lock_guard lock(m_mutex);
    return m_faults;
}

std::vector<Object*> Runtime::live_objects(const std::string& class_name) const
{
    std::lock_guard lock(m_mutex);
    std::vector<Object*> out;
    for (std::size_t i = m_first_of_test; i < m_objects.size(); ++i) {
        Object* o = m_objects[i];
        if (!o->deallocated && !o->constant && o->isa->name == class_name)
            out.push_back(o);
    }
    return out;
}

Object* Runtime::make(Class cls)
{
    std::lock_guard lock(m_mutex);
    auto* o = new Object;
    o->isa = cls;
    o->label = cls->name + "#" + std::to_string(++cls->instances);
    m_objects.push_back(o);
    return o;
}

Object* Runtime::constant_string(const std::string& text)
{
    std::lock_guard lock(m_mutex);
    Object*& o = m_constant_strings[text];
    if (!o) {
        o = new Object;
        o->isa = objc_getClass("NSString");
        o->label = "@\"" + text + "\"";
        o->text = text;
        o->constant = true;
    }
    return o;
}

IMP Runtime::lookup(id receiver, SEL selector, bool stret)
{
    auto nil_method = reinterpret_cast<IMP>(stret ? &objc_double_nil_method_stret : &objc_double_nil_method);
    if (!receiver)
        return nil_method;
    if (!receiver->isa) {
        fault("message " + describe(selector) + " to something that is not an object");
        return nil_method;
    }
    if (!is_class(receiver)) {
        Object* o = object(receiver);
        if (o->deallocated) {
            fault("message " + describe(selector) + " sent to deallocated " + o->label);
            return nil_method;
        }
    }
    const objc_class::Method* method = find_method(receiver->isa, selector);
    if (!method) {
        const std::string kind = is_class(receiver) ? "+[" : "-[";
        fault("unrecognised selector " + kind + receiver->isa->name + " " + describe(selector) + "]");
        return nil_method;
    }
    if (returns_in_memory(method->types) != stret)
        fault(std::string(describe(selector)) + " returns " + (stret ? "in registers" : "in memory") +
              " but was sent through " + (stret ? "objc_msgSend_stret" : "objc_msgSend"));
    return method->imp;
}

std::size_t Runtime::record(Call call)
{
    const bool main_only = main_thread_only(call);
    std::unique_lock lock(m_mutex);
    const auto thread = m_threads.try_emplace(std::this_thread::get_id(), int(m_threads.size())).first->second;
    call.thread = thread;
    std::string off_main;
    if (thread != 0 && main_only)
        off_main = call.line() + " sent off the main thread (thread " + std::to_string(thread) +
                   "); AppKit takes it only on the main thread";
    m_calls.push_back(std::move(call));
    const std::size_t index = m_calls.size() - 1;
    lock.unlock();
    if (!off_main.empty())
        fault(off_main);
    return index;
}

void Runtime::complete(std::size_t index, std::string result)
{
    std::lock_guard lock(m_mutex);
    if (index < m_calls.size())
        m_calls[index].result = std::move(result);
}

void* Runtime::push_pool()
{
    std::lock_guard lock(m_mutex);
    auto& pools = m_pools[std::this_thread::get_id()];
    pools.emplace_back();
    return reinterpret_cast<void*>(pools.size());
}

void Runtime::pop_pool(void* token)
{
    std::vector<id> drained;
    {
        std::lock_guard lock(m_mutex);
        auto& pools = m_pools[std::this_thread::get_id()];
        const auto depth = reinterpret_cast<std::uintptr_t>(token);
        if (depth == 0 || depth != pools.size()) {
            fault("autorelease pool popped out of order (depth " + std::to_string(depth) + " of " +
                  std::to_string(pools.size()) + ")");
            if (depth == 0 || depth > pools.size())
                return;
        }
        while (pools.size() >= depth) {
            drained.insert(drained.end(), pools.back().rbegin(), pools.back().rend());
            pools.pop_back();
        }
    }
    for (id o : drained)
        release(o);
}

std::size_t Runtime::pool_depth() const
{
    std::lock_guard lock(m_mutex);
    auto it = m_pools.find(std::this_thread::get_id());
    return it == m_pools.end() ? 0 : it->second.size();
}

void Runtime::autorelease(id value)
{
    if (!value || is_class(value) || object(value)->constant)
        return;
    std::lock_guard lock(m_mutex);
    auto& pools = m_pools[std::this_thread::get_id()];
    if (pools.empty()) {
        fault(object(value)->label + " autoreleased with no pool in place: it leaks");
        return;
    }
    pools.back().push_back(value);
}

void Runtime::retain(id value)
{
    if (!value || is_class(value) || object(value)->constant)
        return;
    std::lock_guard lock(m_mutex);
    ++object(value)->retain_count;
}

void Runtime::release(id value)
{
    if (!value || is_class(value) || object(value)->constant)
        return;
    std::lock_guard lock(m_mutex);
    Object* o = object(value);
    if (o->deallocated) {
        fault("over-release of deallocated " + o->label);
        return;
    }
    if (--o->retain_count == 0) {
        o->deallocated = true;
        // What an object held goes with it.
        for (auto& [name, linked] : o->links)
            if (name.rfind("retained:", 0) == 0)
                release(linked);
        for (id item : o->items)
            release(item);
    }
}

void Runtime::check_registration(Class cls)
{
    for (const auto& method : cls->methods) {
        const std::string& name = method.selector->name;
        if (argument_count(method.types) != colons(name)) {
            fault("-[" + cls->name + " " + name + "] registered with \"" + method.types + "\": " +
                  std::to_string(argument_count(method.types)) + " arguments for a selector taking " +
                  std::to_string(colons(name)));
            continue;
        }
        std::optional<std::string> declared;
        std::string where;
        for (Class c = cls->superclass; c && !declared; c = c->superclass) {
            if (auto it = c->declared.find(name); it != c->declared.end()) {
                declared = it->second;
                where = c->name;
            }
            if (const objc_class::Method* m = find_method(c, method.selector); m && !declared) {
                declared = m->types;
                where = c->name;
            }
        }
        for (Protocol* p : cls->protocols) {
            if (declared)
                break;
            if (auto it = p->declared.find(name); it != p->declared.end()) {
                declared = it->second;
                where = "<" + p->name + ">";
            }
        }
        if (declared && without_offsets(*declared) != without_offsets(method.types))
            fault("-[" + cls->name + " " + name + "] registered with \"" + method.types + "\" but " + where +
                  " declares \"" + without_offsets(*declared) + "\"");
    }
}

Class define_class(const char* name, const char* superclass)
{
    if (Class existing = objc_getClass(name))
        return existing;
    Class cls = objc_allocateClassPair(superclass ? objc_getClass(superclass) : nullptr, name, 0);
    cls->made_by_layer = false;
    objc_registerClassPair(cls);
    return cls;
}

Class metaclass(Class cls)
{
    return cls->isa;
}

Protocol* define_protocol(const char* name, std::map<std::string, std::string> declared)
{
    std::lock_guard lock(table_mutex());
    auto& slot = tables().protocols[name];
    if (!slot) {
        slot = std::make_unique<objc_protocol>();
        slot->name = name;
        slot->declared = std::move(declared);
    }
    return slot.get();
}

void declare(Class cls, const char* selector, std::string types)
{
    cls->declared[selector] = std::move(types);
}

void add_method(Class cls, const char* selector, IMP imp, const std::string& types)
{
    SEL sel = sel_registerName(selector);
    for (auto& m : cls->methods)
        if (m.selector == sel)
            return; // defined once per process
    cls->methods.push_back({sel, imp, types});
}

void check_delivery(id receiver, SEL selector, const std::string& expected_types)
{
    Runtime& runtime = Runtime::get();
    if (!receiver) {
        runtime.fault("AppKit would send " + describe(selector) + " to nil");
        return;
    }
    const objc_class::Method* method = find_method(receiver->isa, selector);
    if (!method) {
        runtime.fault(receiver->isa->name + " does not implement " + describe(selector) + ", which AppKit sends");
        return;
    }
    if (without_offsets(method->types) != expected_types)
        runtime.fault("-[" + receiver->isa->name + " " + describe(selector) + "] is registered as \"" + method->types +
                      "\" but AppKit calls it as \"" + expected_types + "\"");
}

std::optional<std::string> stand_in_disagrees(const std::string& class_name, bool class_method,
                                              const std::string& selector, const std::string& sent_types)
{
    const std::string kind = class_method ? "+[" : "-[";
    const std::string name = kind + class_name + " " + selector + "]";
    Class cls = objc_getClass(class_name.c_str());
    if (!cls)
        return name + ": no stand-in class " + class_name;
    const objc_class::Method* method = find_method(class_method ? cls->isa : cls, sel_registerName(selector.c_str()));
    if (!method)
        return name + ": no stand-in answers it";
    if (without_offsets(method->types) != sent_types)
        return name + ": the layer sends it as \"" + sent_types + "\" but the stand-in takes \"" +
               without_offsets(method->types) + "\"";
    return std::nullopt;
}

} // namespace objc_double

using objc_double::Runtime;

extern "C" {

IMP objc_double_lookup(id receiver, SEL selector, int stret)
{
    return Runtime::get().lookup(receiver, selector, stret != 0);
}

Class objc_getClass(const char* name)
{
    std::lock_guard lock(objc_double::table_mutex());
    auto& classes = objc_double::tables().classes;
    auto it = classes.find(name);
    return it != classes.end() && it->second->registered ? it->second : nullptr;
}

Protocol* objc_getProtocol(const char* name)
{
    std::lock_guard lock(objc_double::table_mutex());
    auto& protocols = objc_double::tables().protocols;
    auto it = protocols.find(name);
    return it != protocols.end() ? it->second.get() : nullptr;
}

SEL sel_registerName(const char* name)
{
    std::lock_guard lock(objc_double::table_mutex());
    auto& slot = objc_double::tables().selectors[name];
    if (!slot)
        slot = std::make_unique<objc_selector>(objc_selector{name});
    return slot.get();
}

Class objc_allocateClassPair(Class superclass, const char* name, std::size_t extra_bytes)
{
    if (extra_bytes != 0)
        Runtime::get().fault(std::string("objc_allocateClassPair(") + name + ") with extra bytes");
    std::lock_guard lock(objc_double::table_mutex());
    auto& classes = objc_double::tables().classes;
    if (classes.count(name))
        return nullptr;
    auto* meta = new objc_class;
    meta->name = name;
    meta->meta = true;
    auto* cls = new objc_class;
    cls->isa = meta;
    cls->name = name;
    cls->superclass = superclass;
    cls->made_by_layer = true;
    // Class methods fall back to the root class's instance methods.
    meta->superclass = superclass ? superclass->isa : cls;
    meta->isa = meta;
    classes[name] = cls;
    return cls;
}

void objc_registerClassPair(Class cls)
{
    if (cls->registered) {
        Runtime::get().fault("class " + cls->name + " registered twice");
        return;
    }
    if (cls->made_by_layer)
        Runtime::get().check_registration(cls);
    cls->registered = true;
}

BOOL class_addMethod(Class cls, SEL name, IMP imp, const char* types)
{
    if (!cls || !name || !imp || !types) {
        Runtime::get().fault("class_addMethod with a null argument");
        return 0;
    }
    if (cls->registered)
        Runtime::get().fault("method " + name->name + " added to " + cls->name + " after its registration");
    for (const auto& m : cls->methods)
        if (m.selector == name)
            return 0;
    cls->methods.push_back({name, imp, types});
    return 1;
}

BOOL class_addProtocol(Class cls, Protocol* protocol)
{
    if (!cls || !protocol)
        return 0;
    for (Protocol* p : cls->protocols)
        if (p == protocol)
            return 0;
    cls->protocols.push_back(protocol);
    return 1;
}

void* objc_autoreleasePoolPush(void)
{
    return Runtime::get().push_pool();
}

void objc_autoreleasePoolPop(void* pool)
{
    Runtime::get().pop_pool(pool);
}

} // extern "C"
