// The recording runtime itself: messages arrive with every argument intact, and what would go
// wrong on the system (a crash, a leak, a method AppKit would call with other types) is reported.

#include "platform/mac/mac_test_support.h"
#include "platform/mac/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

extern "C" IMP objc_double_lookup(id receiver, SEL selector, int stret);

using namespace mac_testing;
using namespace objc_double;

namespace {

using RuntimeDoubleTest = RuntimeTest;

// Eight doubles fill the vector registers, the ninth and the rectangles go on the stack, six
// integers fill the integer registers and the last goes on the stack too.
double g_sum = 0;
// Integer and floating arguments alternate and differ in width, so an argument read from the wrong
// register or stack slot changes the sum or the returned point. The selector needs one colon for
// each argument after the SEL.
NSPoint probe(id, SEL, long a, double d1, int b, double d2, unsigned long c, double d3, signed char e, double d4,
              unsigned short f, double d5, double d6, long g, double d7, double d8, NSRect r, double d9, long h)
{
    // The cast of c keeps the integer sum signed; with an unsigned long in it, a negative running
    // total would wrap round before becoming a double.
    g_sum = double(a + b + long(c) + e + f + g + h) + d1 + d2 + d3 + d4 + d5 + d6 + d7 + d8 + d9 + r.origin.x +
            r.origin.y + r.size.width + r.size.height;
    // The result mixes the first and last double, and the first and last integer, so it also shows
    // that both ends of the argument list arrived.
    return {d1 + d9, double(a + h)};
}

// Its true encoding is "v@:@". The cases below register it under other encodings on purpose, so
// the fault lies in the string and not in the function.
void nothing(id, SEL, id) {}
const IMP k_nothing = reinterpret_cast<IMP>(reinterpret_cast<void (*)()>(&nothing));

// Four doubles take 32 bytes, too many to return in registers on x86-64. The caller passes a
// hidden pointer for the result, which shifts self and the selector by one register, and this is
// why the message needs objc_msgSend_stret.
NSRect wide(id, SEL, double scale)
{
    return {{1 * scale, 2 * scale}, {3 * scale, 4 * scale}};
}

TEST_F(RuntimeDoubleTest, MessagesArriveWithEveryArgumentAndResultIntact)
{
    Class cls = define_class("ProbeObject", "NSObject");
    define<&probe>(cls, "probe:::::::::::::::::");
    define<&wide>(cls, "wide:");
    id o = send(reinterpret_cast<id>(cls), "new");

    using Probe = NSPoint (*)(id, SEL, long, double, int, double, unsigned long, double, signed char, double,
                              unsigned short, double, double, long, double, double, NSRect, double, long);
    // The entry point must be cast to the exact prototype of the method, because the compiler
    // places the arguments by the type it calls through. The returned point is two doubles and
    // comes back in registers, so plain objc_msgSend is right here.
    const NSPoint p = reinterpret_cast<Probe>(reinterpret_cast<void*>(&objc_msgSend))(
        o, sel_registerName("probe:::::::::::::::::"), -1, 0.5, 2, 0.25, 3, 0.125, 1, 1.5, 4, 2.5, 3.5, 5, 4.5, 5.5,
        NSRect{{10, 20}, {30, 40}}, 6.5, 7);
    // 0.5 + 6.5 gives 7 and -1 + 7 gives 6.
    EXPECT_EQ(p, (NSPoint{7.0, 6.0}));
    // 21 is the integers, -1 + 2 + 3 + 1 + 4 + 5 + 7, and 100 is the rectangle, 10 + 20 + 30 + 40.
    EXPECT_DOUBLE_EQ(g_sum, 21 + 0.5 + 0.25 + 0.125 + 1.5 + 2.5 + 3.5 + 4.5 + 5.5 + 6.5 + 100);
    // A sum cannot show two arguments of one kind changing places; the recorded line lists them in
    // order and can.
    EXPECT_EQ(all_lines().back(), "-[ProbeObject#1 probe:::::::::::::::::] -1 0.5 2 0.25 3 0.125 YES 1.5 4 2.5 3.5 5 4.5 "
                                  "5.5 {{10, 20}, {30, 40}} 6.5 7 -> {7, 6}");

    using Wide = NSRect (*)(id, SEL, double);
    const NSRect r =
        reinterpret_cast<Wide>(reinterpret_cast<void*>(&objc_msgSend_stret))(o, sel_registerName("wide:"), 2.0);
    EXPECT_EQ(r, (NSRect{{2, 4}, {6, 8}}));
    // nil answers zero.
    EXPECT_EQ(send<double>(nullptr, "backingScaleFactor"), 0.0);
    // A pointer comes back in an integer register and a double in a vector register, so the answer
    // for nil has to clear both kinds.
    EXPECT_EQ(send<id>(nullptr, "window"), nullptr);
}

TEST_F(RuntimeDoubleTest, ReportsWhatWouldGoWrongOnTheSystem)
{
    auto window = [] { return send(send(reinterpret_cast<id>(objc_getClass("NSWindow")), "alloc"), "init"); };
    // The fault is only a part of the expected report, matched as a substring.
    struct Case {
        const char* name;
        std::function<void()> act;
        const char* fault;
    };
    const std::vector<Case> cases{
        {"unknown selector", [&] { send<void>(window(), "zoomIn:", static_cast<id>(nullptr)); },
         "unrecognised selector -[NSWindow zoomIn:]"},
        {"message to a released object",
         [] {
             void* pool = objc_autoreleasePoolPush();
             id text = send(reinterpret_cast<id>(objc_getClass("NSString")), "stringWithUTF8String:", "gone");
             // Popping the pool drops the reference that kept the string alive, so the next send
             // reaches a deallocated object.
             objc_autoreleasePoolPop(pool);
             send<const char*>(text, "UTF8String");
         },
         "UTF8String sent to deallocated @\"gone\""},
        {"over-release",
         [&] {
             id w = window();
             send<void>(w, "release");
             // alloc gave one reference and the first release used it up, so this one goes to an
             // object already gone.
             send<void>(w, "release");
         },
         "deallocated NSWindow#1"},
        {"autorelease with no pool", [&] { send(window(), "autorelease"); }, "NSWindow#1 autoreleased with no pool"},
        {"a structure in memory through objc_msgSend",
         [] {
             id view = send(send(reinterpret_cast<id>(objc_getClass("NSView")), "alloc"), "init");
             // Asks for the implementation without calling it. The last argument, 0, says the
             // message came through objc_msgSend, while bounds returns a rectangle in memory.
             objc_double_lookup(view, sel_registerName("bounds"), 0);
         },
         "bounds returns in memory but was sent through objc_msgSend"},
        {"an override with another encoding than its superclass",
         [] {
             Class cls = objc_allocateClassPair(objc_getClass("NSView"), "BadlyDrawnView", 0);
             // The encoding describes a point where drawRect: takes a rectangle.
             class_addMethod(cls, sel_registerName("drawRect:"), k_nothing, "v@:{CGPoint=dd}");
             objc_registerClassPair(cls);
         },
         "-[BadlyDrawnView drawRect:] registered with \"v@:{CGPoint=dd}\" but NSView declares"},
        {"a protocol method with another encoding",
         [] {
             Class cls = objc_allocateClassPair(objc_getClass("NSObject"), "BadDelegate", 0);
             // The protocol is what gives the expected encoding here, since the report quotes its
             // declaration and not one of NSObject.
             class_addProtocol(cls, objc_getProtocol("NSApplicationDelegate"));
             class_addMethod(cls, sel_registerName("applicationShouldTerminate:"), k_nothing,
                             "c@:@");
             objc_registerClassPair(cls);
         },
         "but <NSApplicationDelegate> declares \"Q@:@\""},
        {"an encoding with too few arguments",
         [] {
             Class cls = objc_allocateClassPair(objc_getClass("NSObject"), "ShortTarget", 0);
             // "v@:" covers only the result, self and the selector, while the one colon in "tick:"
             // calls for an argument: 0 against 1.
             class_addMethod(cls, sel_registerName("tick:"), k_nothing, "v@:");
             objc_registerClassPair(cls);
         },
         "0 arguments for a selector taking 1"},
        {"a callback AppKit calls with other types",
         [] {
             Class cls = objc_allocateClassPair(objc_getClass("NSObject"), "OddTarget", 0);
             class_addMethod(cls, sel_registerName("tick:"), k_nothing, "d@:@");
             objc_registerClassPair(cls);
             id target = send(reinterpret_cast<id>(cls), "new");
             // The template argument and the values passed make up the types of the call, "v@:@",
             // which clash with the double result in "d@:@".
             deliver<void>(target, "tick:", target);
         },
         "-[OddTarget tick:] is registered as \"d@:@\" but AppKit calls it as \"v@:@\""},
        {"an AppKit message from another thread",
         [] {
             id view = send(send(reinterpret_cast<id>(objc_getClass("NSView")), "alloc"), "init");
             // The view is made on the main thread, so only this message is out of place. Joining
             // at once keeps the captured reference valid and the fault recorded before it is
             // read.
             std::thread([&] { send<void>(view, "setNeedsDisplay:", static_cast<signed char>(1)); }).join();
         },
         "-[NSView#1 setNeedsDisplay:] YES sent off the main thread (thread 1)"},
        {"a timer scheduled from another thread",
         [] {
             std::thread([] {
                 send(reinterpret_cast<id>(objc_getClass("NSTimer")),
                      "scheduledTimerWithTimeInterval:target:selector:userInfo:repeats:", 0.5, static_cast<id>(nullptr),
                      sel_registerName("tick:"), static_cast<id>(nullptr), static_cast<signed char>(1));
             }).join();
         },
         "+[NSTimer scheduledTimerWithTimeInterval:target:selector:userInfo:repeats:] 0.5 nil tick: nil YES sent off "
         "the main thread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reports name objects by number, and several cases expect NSWindow#1, so each round must
        // start on a runtime that counts from the beginning.
        appkit::install();
        Runtime::get().expect_faults(true);
        c.act();
        const auto faults = Runtime::get().faults();
        // Must stop the test when nothing was reported, because front() on an empty vector is
        // undefined.
        ASSERT_FALSE(faults.empty());
        EXPECT_THAT(faults.front(), ::testing::HasSubstr(c.fault));
    }
}

TEST_F(RuntimeDoubleTest, WhatApplePromisesForAnyThreadMayComeFromAnother)
{
    std::thread([] {
        // Autorelease pools belong to a thread, and an autorelease without one is itself a fault,
        // so the thread brings its own.
        void* pool = objc_autoreleasePoolPush();
        id workspace = send(reinterpret_cast<id>(objc_getClass("NSWorkspace")), "sharedWorkspace");
        id list = send(workspace, "runningApplications");
        send<unsigned long>(list, "count");
        id text = send(reinterpret_cast<id>(objc_getClass("NSString")), "stringWithUTF8String:", "any");
        send(text, "retain");
        send<void>(text, "release");
        objc_autoreleasePoolPop(pool);
    }).join();
    EXPECT_TRUE(Runtime::get().faults().empty());
    const auto calls = Runtime::get().calls();
    // Without this check the loop below would pass with no calls at all.
    ASSERT_FALSE(calls.empty());
    for (const auto& call : calls)
        EXPECT_EQ(call.thread, 1) << call.line();
}

// The types a message of the layer's table is sent with, as an encoding.
template <mac::Receiver K, typename R, typename... A>
std::optional<std::string> disagreement(const mac::Message<K, R, A...>& message)
{
    // A message meant for any class names no class of its own, so it is looked up on NSObject,
    // from which the others inherit.
    const std::string class_name = K == mac::Receiver::AnyClass ? "NSObject" : message.class_name;
    // Class and AnyClass both count as class messages. The result is empty when the signatures
    // agree and otherwise holds the text of the disagreement.
    return stand_in_disagrees(class_name, K != mac::Receiver::Instance, message.selector, method_encoding<R, A...>());
}

TEST_F(RuntimeDoubleTest, EveryMessageTheLayerSendsHasAStandInOfTheSameSignature)
{
// Expands to one check for each table entry and uses only its name; the other parameters are there
// to match the table's shape. ADD_FAILURE does not end the test, so one run lists every entry that
// disagrees.
#define VANTORIA_CHECK_MESSAGE(name, cls, kind, selector, ...)                                                         \
    if (const auto wrong = disagreement(mac::msg::name))                                                               \
        ADD_FAILURE() << "mac::msg::" #name ": " << *wrong;
    VANTORIA_MAC_MESSAGES(VANTORIA_CHECK_MESSAGE)
#undef VANTORIA_CHECK_MESSAGE

    // A table entry with int where the stand-in, as AppKit, takes NSInteger is named with its selector.
    using mac::Receiver;
    constexpr mac::Message<Receiver::Instance, id, unsigned char**, int, int, long, long, BOOL, BOOL, id, long, long>
        narrow_bitmap{"NSBitmapImageRep", "initWithBitmapDataPlanes:pixelsWide:pixelsHigh:bitsPerSample:"
                                          "samplesPerPixel:hasAlpha:isPlanar:colorSpaceName:bytesPerRow:bitsPerPixel:"};
    EXPECT_EQ(disagreement(narrow_bitmap),
              "-[NSBitmapImageRep initWithBitmapDataPlanes:pixelsWide:pixelsHigh:bitsPerSample:samplesPerPixel:hasAlpha:"
              "isPlanar:colorSpaceName:bytesPerRow:bitsPerPixel:]: the layer sends it as \"@@:^*iiqqcc@qq\" but the "
              "stand-in takes \"@@:^*qqqqcc@qq\"");
    constexpr mac::Message<Receiver::Class, id> missing{"NSApplication", "sharedApplicaton"};
    EXPECT_EQ(disagreement(missing), "+[NSApplication sharedApplicaton]: no stand-in answers it");
}

} // namespace
