#pragma once
// A recording Objective-C runtime for Linux x86_64, so the macOS layer runs in tests. It plays
// the system's part for exactly the entry points the layer declares: classes by name, interned
// selectors, classes made at run time with their methods and protocols, objc_msgSend and
// objc_msgSend_stret (small assembly trampolines that find the receiver's method and jump to it
// with every argument register untouched), autorelease pools, retain counts and a few C symbols.
//
// The AppKit and Foundation objects are stand-ins (appkit_double.h): each method is a function
// with the method's real C signature that records the call with its arguments and returns what
// the test scripted. A message nobody implements, a message to a released object, an
// over-release, an autorelease without a pool, a registered method whose type encoding
// disagrees with the one AppKit declares or calls it with, and a message to an AppKit object (or
// an AppKit function) from any thread but the main one all fail the running test. The main
// thread is the one that started the test.
//
// Test-only: never linked into the product.

#include "platform/mac/objc.h"

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace objc_double {

using NSInteger = long;
using NSUInteger = unsigned long;

// Foundation's geometry as AppKit passes it (CGFloat is double).
struct NSPoint {
    double x = 0.0;
    double y = 0.0;
    bool operator==(const NSPoint&) const = default;
};
struct NSSize {
    double width = 0.0;
    double height = 0.0;
    bool operator==(const NSSize&) const = default;
};
struct NSRect {
    NSPoint origin;
    NSSize size;
    bool operator==(const NSRect&) const = default;
};

// ---- Type encodings, derived from C types -------------------------------------------------

template <typename T, typename = void>
struct Encoding;
template <> struct Encoding<void> { static std::string get() { return "v"; } };
template <> struct Encoding<id> { static std::string get() { return "@"; } };
template <> struct Encoding<SEL> { static std::string get() { return ":"; } };
template <> struct Encoding<Class> { static std::string get() { return "#"; } };
template <> struct Encoding<signed char> { static std::string get() { return "c"; } };
template <> struct Encoding<bool> { static std::string get() { return "B"; } };
template <> struct Encoding<unsigned short> { static std::string get() { return "S"; } };
template <> struct Encoding<int> { static std::string get() { return "i"; } };
template <> struct Encoding<long> { static std::string get() { return "q"; } };
template <> struct Encoding<unsigned long> { static std::string get() { return "Q"; } };
template <> struct Encoding<double> { static std::string get() { return "d"; } };
template <> struct Encoding<const char*> { static std::string get() { return "r*"; } };
template <> struct Encoding<unsigned char*> { static std::string get() { return "*"; } };
template <> struct Encoding<unsigned char**> { static std::string get() { return "^*"; } };
template <> struct Encoding<const id*> { static std::string get() { return "r^@"; } };
template <> struct Encoding<NSPoint> { static std::string get() { return "{CGPoint=dd}"; } };
template <> struct Encoding<NSSize> { static std::string get() { return "{CGSize=dd}"; } };
template <> struct Encoding<NSRect> { static std::string get() { return "{CGRect={CGPoint=dd}{CGSize=dd}}"; } };
// The layer's own geometry types encode as Foundation's.
template <> struct Encoding<mac::Point> : Encoding<NSPoint> {};
template <> struct Encoding<mac::Rect> : Encoding<NSRect> {};

// "v@:@" for void (id self, SEL, id).
template <typename R, typename... A>
std::string method_encoding()
{
    return Encoding<R>::get() + "@:" + (std::string() + ... + Encoding<A>::get());
}

// An encoding without the frame offsets AppKit's own encodings carry ("v24@0:8@16" → "v@:@").
std::string without_offsets(const std::string& types);

// ---- Argument text for the transcript -----------------------------------------------------

std::string describe(id object);
std::string describe(SEL selector);
std::string describe(signed char value); // BOOL: YES, NO, or the odd value
std::string describe(unsigned short value);
std::string describe(int value);
std::string describe(long value);
std::string describe(unsigned long value);
std::string describe(double value);
std::string describe(const char* text);
std::string describe(unsigned char* pointer);
std::string describe(unsigned char** pointer);
std::string describe(const id* objects);
std::string describe(NSPoint point);
std::string describe(NSRect rect);
std::string describe(Class cls);

} // namespace objc_double

extern "C" {
void objc_msgSend_stret(void);
void* objc_autoreleasePoolPush(void);
void objc_autoreleasePoolPop(void* pool);
}

// ---- The runtime's own records (the layer sees only pointers to them) ----------------------

struct objc_selector {
    std::string name;
};

struct objc_object {
    Class isa = nullptr;
};

struct objc_protocol {
    std::string name;
    // Methods the protocol declares, selector → encoding.
    std::map<std::string, std::string> declared;
};

struct objc_class : objc_object {
    struct Method {
        SEL selector;
        IMP imp;
        std::string types;
    };
    std::string name;
    Class superclass = nullptr;
    bool meta = false;
    bool registered = false;
    bool made_by_layer = false; // allocated through objc_allocateClassPair
    std::vector<Method> methods; // in the order they were added
    std::vector<Protocol*> protocols;
    // Methods the system class has that the stand-ins do not implement (they are only
    // overridden): selector → encoding.
    std::map<std::string, std::string> declared;
    std::size_t instances = 0; // counts objects for their labels
};

namespace objc_double {

// Every object the double hands out: the ISA word first, then what the stand-ins keep.
struct Object : objc_object {
    std::string label;       // "NSWindow#1", for the transcript
    long retain_count = 1;   // +1 for alloc/new; constants never go away
    bool constant = false;   // classes' singletons and string constants
    bool deallocated = false;
    // What the stand-ins remember about this object.
    std::string text;                   // NSString contents, NSURL path
    std::vector<id> items;              // NSArray, NSMenu
    std::map<std::string, id> links;    // delegate, contentView, submenu, target, ...
    std::map<std::string, std::any> values;
    std::vector<unsigned char> bytes;   // NSBitmapImageRep planes
};

Object* object(id value);
// A class object rather than an instance.
inline bool is_class(id value) { return value && value->isa && value->isa->meta; }

// One message received by a stand-in, or delivered by the double into the layer's classes.
struct Call {
    bool delivered = false;  // sent by "AppKit" to a method the layer registered
    bool class_method = false;
    std::string class_name;
    std::string receiver;    // label, or the class name for a class method; empty for a C function
    std::string selector;
    std::vector<std::string> arguments;
    std::string result;      // filled once the method returned; empty for void
    int thread = 0;          // 0 for the main thread, then 1, 2, ... in the order threads first appear
    std::string line() const;
};

// ---- The double's state, reset per test ---------------------------------------------------

class Runtime {
public:
    static Runtime& get();

    // Forgets objects' state, calls, scripts and pools (classes and selectors stay: the layer
    // registers its classes once per process). The calling thread becomes the main thread.
    void reset();
    bool on_main_thread() const;

    // Calls and notes in order.
    std::vector<Call> calls() const;
    std::string transcript() const;
    // A line of the transcript from the test or the stand-ins ("-- event ...").
    void note(const std::string& text);

    // What a stand-in method returns, by "Class selector" or "label selector"; the label wins.
    template <typename T>
    void script(const std::string& receiver, const std::string& selector, T value)
    {
        std::lock_guard lock(m_mutex);
        m_scripts[receiver + " " + selector] = std::any(value);
    }
    template <typename T>
    std::optional<T> scripted(id receiver, SEL selector);

    // A fault the double found; fails the running test unless the test expects faults.
    void fault(const std::string& message);
    void expect_faults(bool expected) { m_faults_expected = expected; }
    std::vector<std::string> faults() const;

    // Objects handed out during this test (constants excluded).
    std::vector<Object*> live_objects(const std::string& class_name) const;

    // Makes an object of cls with a retain count of 1.
    Object* make(Class cls);
    // A constant NSString (never released).
    Object* constant_string(const std::string& text);

    // Called from the trampolines.
    IMP lookup(id receiver, SEL selector, bool stret);

    std::size_t record(Call call);
    void complete(std::size_t index, std::string result);

    // Autorelease pools.
    void* push_pool();
    void pop_pool(void* token);
    void autorelease(id object);
    std::size_t pool_depth() const;

    void retain(id object);
    void release(id object);

    // Registration checks: each method the layer registers against the encoding its superclass
    // or a protocol of its class declares.
    void check_registration(Class cls);

    std::recursive_mutex& mutex() const { return m_mutex; }

private:
    Runtime() = default;

    mutable std::recursive_mutex m_mutex;
    std::vector<Call> m_calls;
    std::vector<std::string> m_faults;
    std::map<std::string, std::any> m_scripts;
    std::map<std::thread::id, std::vector<std::vector<id>>> m_pools; // per thread, as in the system
    std::vector<Object*> m_objects; // kept for the whole process: released ones stay as zombies
    std::size_t m_first_of_test = 0;
    bool m_faults_expected = false;
    std::map<std::string, Object*> m_constant_strings;
    std::thread::id m_main_thread;
    std::map<std::thread::id, int> m_threads;
};

template <typename T>
std::optional<T> Runtime::scripted(id receiver, SEL selector)
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> keys;
    if (is_class(receiver)) {
        for (Class c = reinterpret_cast<Class>(receiver); c; c = c->superclass)
            keys.push_back(c->name);
    } else {
        keys.push_back(object(receiver)->label);
        for (Class c = receiver->isa; c; c = c->superclass)
            keys.push_back(c->name);
    }
    for (const std::string& key : keys) {
        auto it = m_scripts.find(key + " " + selector->name);
        if (it == m_scripts.end())
            continue;
        if (const T* value = std::any_cast<T>(&it->second))
            return *value;
        if (const auto* fn = std::any_cast<std::function<T()>>(&it->second))
            return (*fn)();
    }
    return std::nullopt;
}

// ---- Defining stand-in classes -------------------------------------------------------------

Class define_class(const char* name, const char* superclass);
Class metaclass(Class cls);
Protocol* define_protocol(const char* name, std::map<std::string, std::string> declared);
// A method of a system class the layer may override (its encoding, from method_encoding).
void declare(Class cls, const char* selector, std::string types);

template <auto F>
struct StandIn;

// Wraps behaviour F (R (id, SEL, A...)) in a method with the same signature that records the
// call and its result.
template <typename R, typename... A, R (*F)(id, SEL, A...)>
struct StandIn<F> {
    static R imp(id self, SEL selector, A... arguments)
    {
        Runtime& runtime = Runtime::get();
        Call call;
        call.class_method = is_class(self);
        call.class_name = call.class_method ? reinterpret_cast<Class>(self)->name : self->isa->name;
        call.receiver = call.class_method ? call.class_name : object(self)->label;
        call.selector = describe(selector);
        call.arguments = {describe(arguments)...};
        const std::size_t index = runtime.record(std::move(call));
        if constexpr (std::is_void_v<R>) {
            F(self, selector, arguments...);
            runtime.complete(index, "");
        } else {
            R result = F(self, selector, arguments...);
            runtime.complete(index, describe(result));
            return result;
        }
    }
};

void add_method(Class cls, const char* selector, IMP imp, const std::string& types);

template <typename R, typename... A>
std::string encoding_of(R (*)(id, SEL, A...))
{
    return method_encoding<R, A...>();
}


// An instance method (or a class method when cls is a metaclass) with behaviour F.
template <auto F>
void define(Class cls, const char* selector)
{
    using Wrapped = StandIn<F>;
    add_method(cls, selector, reinterpret_cast<IMP>(reinterpret_cast<void (*)()>(&Wrapped::imp)), encoding_of(F));
}

// A behaviour that returns the scripted value, or R{} (nil, 0, NO).
template <typename R, typename... A>
R scripted_or_zero(id self, SEL selector, A...)
{
    if constexpr (!std::is_void_v<R>)
        return Runtime::get().scripted<R>(self, selector).value_or(R{});
}

// A method that only records and answers from the script.
template <typename R, typename... A>
void define_recorded(Class cls, const char* selector)
{
    define<&scripted_or_zero<R, A...>>(cls, selector);
}

// ---- Sending messages, as AppKit does ------------------------------------------------------

void check_delivery(id receiver, SEL selector, const std::string& expected_types);

// How the stand-in that answers a message disagrees with the types the layer sends it with, or
// nothing when they agree: no class, no method, or another encoding.
std::optional<std::string> stand_in_disagrees(const std::string& class_name, bool class_method,
                                              const std::string& selector, const std::string& sent_types);

// A result that x86_64 returns in memory, through objc_msgSend_stret.
template <typename R>
constexpr bool in_memory()
{
    if constexpr (std::is_class_v<R>)
        return sizeof(R) > 16;
    else
        return false;
}

// Sends a message through objc_msgSend with exactly these argument types. A method the layer
// registered must have been registered with the encoding of these types; the call is noted.
template <typename R, typename... A>
R deliver(id receiver, const char* selector, A... arguments)
{
    SEL sel = sel_registerName(selector);
    check_delivery(receiver, sel, method_encoding<R, A...>());
    Runtime& runtime = Runtime::get();
    Call call;
    call.delivered = true;
    call.class_name = receiver->isa->name;
    call.receiver = describe(receiver);
    call.selector = selector;
    call.arguments = {describe(arguments)...};
    const std::size_t index = runtime.record(std::move(call));
    using Fn = R (*)(id, SEL, A...);
    void* entry = reinterpret_cast<void*>(&objc_msgSend);
    if constexpr (in_memory<R>())
        entry = reinterpret_cast<void*>(&objc_msgSend_stret);
    auto fn = reinterpret_cast<Fn>(entry);
    if constexpr (std::is_void_v<R>) {
        fn(receiver, sel, arguments...);
        runtime.complete(index, "");
    } else {
        R result = fn(receiver, sel, arguments...);
        runtime.complete(index, describe(result));
        return result;
    }
}

// A plain message to a stand-in, not noted as a delivery.
template <typename R = id, typename... A>
R send(id receiver, const char* selector, A... arguments)
{
    using Fn = R (*)(id, SEL, A...);
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(&objc_msgSend))(receiver, sel_registerName(selector),
                                                                          arguments...);
}

} // namespace objc_double
