/*
 * Stands in for the parts of AppKit and Foundation that the Mac layer calls, so that a test can
 * drive it without a window server. Plain functions are registered as class and instance methods
 * on a shared runtime; code under test reaches them by selector, and a few C functions and
 * constants by symbol. What they answer comes from a script held in one process-wide state, which
 * also collects drawings, notifications and timers. A test calls install() first, fills in the
 * script, then plays the system's part through the appkit functions, which deliver events to the
 * view, delegate or timer targets and read back the results.
 */
#include "platform/mac/appkit_double.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

using namespace objc_double;

namespace {

using BOOL_ = signed char;
constexpr BOOL_ yes = 1;
constexpr BOOL_ no = 0;
constexpr NSUInteger k_utf8_encoding = 4;
constexpr NSUInteger k_terminate_now = 1;

Runtime& rt()
{
    return Runtime::get();
}

// Everything one test can change or observe. install() replaces it as a whole, so a new field
// needs no reset code of its own as long as its default value is the right starting point.
struct State {
    appkit::Script script;
    id application = nullptr;
    id workspace = nullptr;
    id srgb = nullptr;
    // Scheduled timers that have not been invalidated. Each entry stands for one reference, taken
    // in timer_scheduled and given back in timer_invalidate.
    std::vector<id> timers;
    std::vector<appkit::Drawing> drawings;
    std::vector<appkit::Notification> notifications;
    bool terminated = false;
    // The workspace's view of the running applications, as of the last run-loop turn.
    std::optional<std::vector<appkit::RunningApplication>> running;
    // One run loop object per thread that asked for one; access it under the runtime's mutex,
    // because worker threads may ask too.
    std::map<std::thread::id, id> run_loops;
};

State& state()
{
    // Allocated once and not destroyed, so a reference to it, or to the script inside it, stays
    // valid until the process ends.
    static State* s = new State;
    return *s;
}

Object* obj(id value)
{
    return object(value);
}

// Reads a value stored under a key and returns a copy, or the fallback when the key was not set.
// The type must be exactly the one given to set_value: std::any_cast does not convert, so a value
// stored as NSInteger and read as int throws std::bad_any_cast.
template <typename T>
T value_of(id self, const char* key, T fallback = T{})
{
    std::lock_guard lock(rt().mutex());
    auto& values = obj(self)->values;
    auto it = values.find(key);
    if (it == values.end())
        return fallback;
    return std::any_cast<T>(it->second);
}

// Stores a copy under the key, replacing an earlier value of whatever type. The deduced T decides
// how value_of must read it, so cast at the call when a literal or expression has another type.
template <typename T>
void set_value(id self, const char* key, T value)
{
    std::lock_guard lock(rt().mutex());
    obj(self)->values[key] = std::any(value);
}

// A link the object holds with a reference (released with the object or when replaced).
void set_retained(id self, const std::string& name, id value)
{
    // The new value is retained before the old one is released, so setting the same object again
    // cannot drop its last reference in between. Both calls may get null here: the first set has
    // no old value, and clearing a link passes no new one.
    rt().retain(value);
    id old = nullptr;
    {
        std::lock_guard lock(rt().mutex());
        auto& slot = obj(self)->links["retained:" + name];
        old = slot;
        slot = value;
    }
    // Released only after the lock's scope has ended, as this may be the last reference to the old
    // object.
    rt().release(old);
}

// Stores a link without taking a reference, for back pointers such as a view's window or a
// window's delegate. The link does not keep its target alive.
void set_weak(id self, const std::string& name, id value)
{
    std::lock_guard lock(rt().mutex());
    obj(self)->links["weak:" + name] = value;
}

// Looks a name up among the retained links first, then the weak ones, and gives null for a null
// object or an unknown name. Callers rely on the null case to chain lookups. A retained link that
// was cleared stays in the map as null and still hides a weak one of the same name.
id link(id self, const std::string& name)
{
    if (!self)
        return nullptr;
    std::lock_guard lock(rt().mutex());
    auto& links = obj(self)->links;
    if (auto it = links.find("retained:" + name); it != links.end())
        return it->second;
    if (auto it = links.find("weak:" + name); it != links.end())
        return it->second;
    return nullptr;
}

id make(const char* class_name)
{
    return rt().make(objc_getClass(class_name));
}

// Hands the caller's reference to the current pool, so the value lives until that pool is popped
// unless something else retains it. This suits the factory methods, whose callers do not own the
// result.
id autoreleased(id value)
{
    rt().autorelease(value);
    return value;
}

// The caller owns the returned string. The label puts the text in the form of a literal, so the
// text abc is labelled @"abc".
id new_string(const std::string& text)
{
    id s = make("NSString");
    obj(s)->text = text;
    obj(s)->label = "@\"" + text + "\"";
    return s;
}

// The array takes a reference of its own to each item, and the caller keeps the ones it had. The
// caller also owns the returned array.
id new_array(const std::vector<id>& items)
{
    id array = make("NSArray");
    for (id item : items)
        rt().retain(item);
    obj(array)->items = items;
    return array;
}

// ---- NSObject ----

id object_alloc(id self, SEL)
{
    // The receiver of a class method is the class itself, so self is cast to Class to learn what
    // to make. A subclass that inherits this method therefore allocates its own kind.
    return rt().make(reinterpret_cast<Class>(self));
}
id object_new(id self, SEL)
{
    id made = rt().make(reinterpret_cast<Class>(self));
    // Sends init rather than calling object_init, so that a subclass's own init runs. What init
    // returns is the result, and it may differ from the object made.
    return send(made, "init");
}
id object_init(id self, SEL)
{
    return self;
}
id object_retain(id self, SEL)
{
    rt().retain(self);
    return self;
}
void object_release(id self, SEL)
{
    rt().release(self);
}
id object_autorelease(id self, SEL)
{
    rt().autorelease(self);
    return self;
}

// ---- NSString, NSArray, NSURL ----

id string_with_utf8(id, SEL, const char* text)
{
    if (!text) {
        rt().fault("+[NSString stringWithUTF8String:] with NULL raises");
        return nullptr;
    }
    return autoreleased(new_string(text));
}
const char* string_utf8(id self, SEL)
{
    // The pointer is borrowed from the string object: it is good only while the object lives and
    // its text is unchanged.
    return obj(self)->text.c_str();
}
NSUInteger string_length_of_bytes(id self, SEL, NSUInteger encoding)
{
    // Another encoding is reported as a fault, but the UTF-8 size is still returned. The size
    // counts bytes, not characters: a text of one é gives 2.
    if (encoding != k_utf8_encoding)
        rt().fault("lengthOfBytesUsingEncoding: with encoding " + std::to_string(encoding) + ", not UTF-8");
    return obj(self)->text.size();
}
NSUInteger array_count(id self, SEL)
{
    return obj(self)->items.size();
}
id array_first(id self, SEL)
{
    return obj(self)->items.empty() ? nullptr : obj(self)->items.front();
}
id array_at(id self, SEL, NSUInteger index)
{
    if (index >= obj(self)->items.size()) {
        rt().fault("objectAtIndex: " + std::to_string(index) + " beyond the bounds of " + obj(self)->label);
        return nullptr;
    }
    return obj(self)->items[index];
}
id array_with_objects(id, SEL, const id* objects, NSUInteger count)
{
    // A null pointer is accepted with a count of zero and gives an empty array; with a larger
    // count it is a fault.
    if (count && !objects) {
        rt().fault("+[NSArray arrayWithObjects:count:] with no objects");
        return nullptr;
    }
    return autoreleased(new_array(std::vector<id>(objects, objects + count)));
}
id number_with_double(id, SEL, double value)
{
    id number = make("NSNumber");
    obj(number)->text = describe(value);
    set_value(number, "double", value);
    return autoreleased(number);
}
id number_with_long(id, SEL, NSInteger value)
{
    id number = make("NSNumber");
    obj(number)->text = describe(value);
    // Stored as a double, like the value in number_with_double, so one key has one type for both
    // kinds of number. Integers beyond 2^53 may lose their last digits here, while the text is
    // made from the integer itself.
    set_value(number, "double", static_cast<double>(value));
    return autoreleased(number);
}
// Keys and values alternate in items.
id dictionary_with_objects(id, SEL, const id* values, const id* keys, NSUInteger count)
{
    // Values come before keys in the parameters, but each key is stored before its value: two
    // pairs become key 0, value 0, key 1, value 1. NSAccessibilityPostNotificationWithUserInfo
    // reads them back in that order. A pair with a null half is reported and skipped as a whole,
    // which keeps the alternation intact.
    id dictionary = make("NSDictionary");
    for (NSUInteger i = 0; i < count; ++i) {
        if (!keys[i] || !values[i]) {
            rt().fault("nil key or value in +[NSDictionary dictionaryWithObjects:forKeys:count:]");
            continue;
        }
        rt().retain(keys[i]);
        rt().retain(values[i]);
        obj(dictionary)->items.push_back(keys[i]);
        obj(dictionary)->items.push_back(values[i]);
    }
    return autoreleased(dictionary);
}

id url_path(id self, SEL)
{
    // The flag is set by running_bundle_url for a URL that exists but has no path. A URL on which
    // it was never set reads as false and returns its text.
    if (value_of<bool>(self, "no path"))
        return nullptr;
    return autoreleased(new_string(obj(self)->text));
}

// ---- NSLocale, NSWorkspace, NSRunningApplication, NSThread, NSAutoreleasePool ----

id locale_preferred_languages(id, SEL)
{
    std::vector<id> items;
    for (const auto& language : state().script.preferred_languages)
        items.push_back(autoreleased(new_string(language)));
    return autoreleased(new_array(items));
}
id workspace_shared(id, SEL)
{
    // Made on first use and then kept in the state, so each call in a test gets the same object.
    if (!state().workspace) {
        Object* w = rt().make(objc_getClass("NSWorkspace"));
        w->constant = true;
        state().workspace = w;
    }
    return state().workspace;
}
BOOL_ workspace_reduce_motion(id, SEL)
{
    return state().script.reduce_motion ? yes : no;
}
std::vector<appkit::RunningApplication> known_running_applications()
{
    // The first call takes the list from the script and later calls return that same snapshot,
    // however the script's answer has changed since. Only turn_run_loop refreshes it, so code that
    // polls without turning the main run loop keeps seeing the old list, as it would with the real
    // workspace.
    std::lock_guard lock(rt().mutex());
    if (!state().running)
        state().running = state().script.running_applications();
    return *state().running;
}
id workspace_running_applications(id, SEL)
{
    std::vector<id> items;
    for (auto& entry : known_running_applications()) {
        id app = autoreleased(make("NSRunningApplication"));
        // The object carries a copy of its entry, so it goes on describing the application as it
        // was in the snapshot even after a later turn drops it from the list.
        set_value(app, "entry", entry);
        items.push_back(app);
    }
    return autoreleased(new_array(items));
}
int running_pid(id self, SEL)
{
    return value_of<appkit::RunningApplication>(self, "entry").pid;
}
id running_bundle_url(id self, SEL)
{
    const auto entry = value_of<appkit::RunningApplication>(self, "entry");
    // Three cases: neither field set gives no URL at all; a bundle path gives a URL with that
    // path; url_without_path gives a URL whose path is null, and it wins if a bundle path is set
    // too.
    if (!entry.bundle_path && !entry.url_without_path)
        return nullptr;
    id url = autoreleased(make("NSURL"));
    obj(url)->text = entry.bundle_path.value_or("");
    set_value(url, "no path", entry.url_without_path);
    return url;
}
BOOL_ running_terminate(id self, SEL)
{
    const auto entry = value_of<appkit::RunningApplication>(self, "entry");
    // The script's callback runs with the runtime's mutex held, so other threads cannot read or
    // refresh the list of applications while it changes what the script reports.
    std::lock_guard lock(rt().mutex());
    if (entry.on_terminate)
        entry.on_terminate();
    // Success here means only that the request was sent. Whether the application goes away shows
    // in the list after a later run-loop turn.
    return yes;
}
BOOL_ running_force_terminate(id self, SEL)
{
    const auto entry = value_of<appkit::RunningApplication>(self, "entry");
    std::lock_guard lock(rt().mutex());
    if (entry.on_force_terminate)
        entry.on_force_terminate();
    return yes;
}
BOOL_ thread_is_main(id, SEL)
{
    // The answer is the script's, not the real thread's, so a test can pretend to be off the main
    // thread. The run loop functions ask the runtime instead and are not affected by this flag.
    return state().script.main_thread ? yes : no;
}
id pool_init(id self, SEL)
{
    // The token marks where this pool begins on the pool stack; pool_drain needs it to pop back to
    // the same place.
    set_value(self, "token", rt().push_pool());
    return self;
}
void pool_drain(id self, SEL)
{
    // Draining pops everything autoreleased since init and then gives up the pool object itself,
    // so the caller must not use or release it afterwards.
    rt().pop_pool(value_of<void*>(self, "token"));
    rt().release(self);
}

// ---- NSRunLoop, NSDate ----

id run_loop_current(id, SEL)
{
    std::lock_guard lock(rt().mutex());
    // The map creates a null entry for a thread's first call, and the reference lets the new
    // object be stored in that same entry below.
    id& loop = state().run_loops[std::this_thread::get_id()];
    if (!loop) {
        Object* made = rt().make(objc_getClass("NSRunLoop"));
        made->constant = true;
        made->label = rt().on_main_thread() ? "NSRunLoop(main)" : "NSRunLoop(" + made->label + ")";
        loop = made;
    }
    return loop;
}
id date_since_now(id, SEL, double seconds)
{
    id date = make("NSDate");
    // The double is cast to the clock's own duration so that the stored type is exactly
    // steady_clock::time_point, the type run_loop_run_mode asks for. Without the cast the sum
    // would be a time point of another type and the read would throw. The steady clock also keeps
    // the wait independent of changes to the system time.
    const auto at = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(seconds));
    set_value(date, "at", at);
    return autoreleased(date);
}
// One turn: what the main run loop in a common mode delivers, then a wait for the date (no
// source fires earlier here).
BOOL_ run_loop_run_mode(id self, SEL, id mode, id limit)
{
    // Without sources a run loop returns at once and does not wait for the date, so a caller that
    // loops on this call must not count on it for a pause.
    if (!state().script.run_loop_has_sources)
        return no;
    // The turn counts only on the main thread and on that thread's own loop; elsewhere the call
    // just sleeps until the date. Timers are not fired here: fire_timers does that.
    if (!mode || obj(mode)->text != "kCFRunLoopDefaultMode")
        rt().fault("runMode:beforeDate: in mode " + describe(mode) + ", not the default mode");
    else if (self == run_loop_current(nullptr, nullptr) && rt().on_main_thread())
        appkit::turn_run_loop();
    if (limit)
        std::this_thread::sleep_until(value_of<std::chrono::steady_clock::time_point>(limit, "at"));
    return yes;
}

// ---- NSApplication ----

id application_shared(id, SEL)
{
    if (!state().application)
        state().application = make("NSApplication");
    return state().application;
}
BOOL_ application_set_activation_policy(id, SEL, NSInteger)
{
    return yes;
}
void application_set_delegate(id self, SEL, id delegate)
{
    set_weak(self, "delegate", delegate);
}
void application_set_main_menu(id self, SEL, id menu)
{
    set_retained(self, "mainMenu", menu);
}
void application_activate(id, SEL, BOOL_) {}
void application_run(id, SEL)
{
    // The script's function plays the event loop, and run returns when it does. With no function
    // set, run returns immediately.
    if (state().script.run_loop)
        state().script.run_loop();
}
void application_terminate(id self, SEL, id)
{
    id delegate = link(self, "delegate");
    // The delegate decides by its reply, and with no delegate the application quits. Any reply
    // other than k_terminate_now leaves the application running.
    const NSUInteger reply = delegate ? deliver<NSUInteger>(delegate, "applicationShouldTerminate:", self) : k_terminate_now;
    if (reply == k_terminate_now) {
        // The process does not really exit: the flag and the note record that it would have, and
        // control returns to the caller, unlike with the real terminate:.
        state().terminated = true;
        rt().note("the process exits with status 0");
    }
}

// ---- NSWindow, NSButton ----

id window_init(id self, SEL, NSRect content, NSUInteger, NSUInteger, BOOL_)
{
    // Only the content rectangle is kept; style, backing and defer have no effect here.
    set_value(self, "frame", content);
    return self;
}
void window_set_title(id self, SEL, id title)
{
    set_retained(self, "title", title);
}
void window_set_background_colour(id self, SEL, id colour)
{
    set_retained(self, "backgroundColor", colour);
}
void window_set_appearance(id self, SEL, id appearance)
{
    set_retained(self, "appearance", appearance);
}
id window_standard_button(id self, SEL, NSUInteger kind)
{
    const std::string name = "button" + std::to_string(kind);
    // The button is made on the first request for its kind, and later requests for that kind
    // return the same object.
    if (!link(self, name)) {
        id button = make("NSButton");
        set_retained(self, name, button);
        // The window's link now holds a reference, so the one that came with make is given back.
        // Without this the button would outlive its window.
        rt().release(button);
    }
    return link(self, name);
}
void window_set_delegate(id self, SEL, id delegate)
{
    set_weak(self, "delegate", delegate);
}
void window_set_content_view(id self, SEL, id view)
{
    set_retained(self, "contentView", view);
    // The way back from view to window is weak, since the window already retains the view and two
    // retained links would keep both alive forever.
    set_weak(view, "window", self);
}
BOOL_ window_make_first_responder(id self, SEL, id responder)
{
    // AppKit asks the responder first.
    if (responder && !deliver<BOOL_>(responder, "acceptsFirstResponder"))
        return no;
    set_weak(self, "firstResponder", responder);
    return yes;
}
double window_backing_scale(id, SEL)
{
    return state().script.backing_scale;
}
// The window's default and cancel buttons as the system reads them (weak, as AppKit keeps them).
void window_set_accessibility_default_button(id self, SEL, id element)
{
    set_weak(self, "accessibilityDefaultButton", element);
}
id window_accessibility_default_button(id self, SEL)
{
    return link(self, "accessibilityDefaultButton");
}
void window_set_accessibility_cancel_button(id self, SEL, id element)
{
    set_weak(self, "accessibilityCancelButton", element);
}
id window_accessibility_cancel_button(id self, SEL)
{
    return link(self, "accessibilityCancelButton");
}

// ---- NSView, NSTrackingArea ----

id view_init_with_frame(id self, SEL, NSRect frame)
{
    set_value(self, "frame", frame);
    return self;
}
void view_add_tracking_area(id self, SEL, id area)
{
    rt().retain(area);
    std::lock_guard lock(rt().mutex());
    obj(self)->items.push_back(area);
}
void view_set_needs_display(id self, SEL, BOOL_ flag)
{
    // Stored as bool, not as the signed char that arrives, because needs_display reads it as bool.
    set_value(self, "needsDisplay", flag != no);
}
NSRect view_bounds(id self, SEL)
{
    // Bounds have the frame's size but start at zero: a frame at (20, 10) of 400 by 300 has bounds
    // (0, 0, 400, 300).
    const auto frame = value_of<NSRect>(self, "frame");
    return {{0, 0}, frame.size};
}
NSPoint view_convert_point_from_view(id self, SEL, NSPoint point, id from)
{
    if (from)
        rt().fault("convertPoint:fromView: from another view than the window");
    // The view fills the window's content; a flipped view counts y from its top.
    const auto frame = value_of<NSRect>(self, "frame");
    // The view is asked through a message so that a subclass's answer counts. For a flipped view
    // with a frame of 400 by 300 at the origin, the window point (10, 290) becomes (10, 300 - 290)
    // = (10, 10), close to the top left corner.
    if (deliver<BOOL_>(self, "isFlipped"))
        return {point.x - frame.origin.x, frame.size.height - (point.y - frame.origin.y)};
    return {point.x - frame.origin.x, point.y - frame.origin.y};
}
NSRect view_convert_rect_to_view(id self, SEL, NSRect rect, id to)
{
    if (to)
        rt().fault("convertRect:toView: to another view than the window");
    const auto frame = value_of<NSRect>(self, "frame");
    // The reverse of the point conversion, but for a rectangle, whose origin in the window is its
    // lower left corner; hence the height is subtracted too. In a flipped view of 400 by 300 at
    // the origin, (10, 20, 100, 30) becomes y = 300 - 20 - 30 = 250, so (10, 250, 100, 30).
    if (deliver<BOOL_>(self, "isFlipped"))
        return {{rect.origin.x + frame.origin.x, frame.origin.y + frame.size.height - rect.origin.y - rect.size.height},
                rect.size};
    return {{rect.origin.x + frame.origin.x, rect.origin.y + frame.origin.y}, rect.size};
}
NSRect window_convert_rect_to_screen(id, SEL, NSRect rect)
{
    // The screen position comes from the script's window_origin, not from the frame given to the
    // window: with an origin of (100, 50), a rectangle at (10, 250) lands at (110, 300).
    const NSPoint origin = state().script.window_origin;
    return {{rect.origin.x + origin.x, rect.origin.y + origin.y}, rect.size};
}
id view_window(id self, SEL)
{
    return link(self, "window");
}
id tracking_area_init(id self, SEL, NSRect, NSUInteger, id owner, id)
{
    // Weak, as the owner of a tracking area is often the view that holds the area, and a retained
    // link would close a cycle.
    set_weak(self, "owner", owner);
    return self;
}

// ---- NSMenu, NSMenuItem ----

void menu_add_item(id self, SEL, id item)
{
    rt().retain(item);
    std::lock_guard lock(rt().mutex());
    obj(self)->items.push_back(item);
}
id menu_item_init(id self, SEL, id title, SEL action, id key)
{
    set_retained(self, "title", title);
    set_retained(self, "keyEquivalent", key);
    // Kept as a selector so that choose_quit can send it later.
    set_value(self, "action", action);
    return self;
}
void menu_item_set_submenu(id self, SEL, id menu)
{
    set_retained(self, "submenu", menu);
}

// ---- NSTimer ----

id timer_scheduled(id, SEL, double, id target, SEL selector, id, BOOL_)
{
    id timer = make("NSTimer");
    // The timer retains its target, so a target that also holds its timer lives on until the timer
    // is invalidated. The interval and the repeat flag are not stored: fire_timers fires each live
    // timer once per pass.
    set_retained(timer, "target", target);
    set_value(timer, "selector", selector);
    // The run loop keeps the timer until it is invalidated.
    rt().retain(timer);
    state().timers.push_back(timer);
    return autoreleased(timer);
}
void timer_invalidate(id self, SEL)
{
    // A timer that is no longer in the list is left alone, so invalidating twice does not release
    // twice.
    auto& timers = state().timers;
    for (auto it = timers.begin(); it != timers.end(); ++it) {
        if (*it == self) {
            timers.erase(it);
            // The target is let go first, while the run loop's reference still keeps the timer
            // itself alive; that reference is given back last. The return also matters, because
            // erase has made the iterator invalid.
            set_retained(self, "target", nullptr);
            rt().release(self);
            return;
        }
    }
}

// ---- NSColor, NSAppearance, NSColorSpace ----

id colour_srgb(id, SEL, double, double, double, double)
{
    return autoreleased(make("NSColor"));
}
id appearance_named(id, SEL, id)
{
    return autoreleased(make("NSAppearance"));
}
id colour_space_srgb(id, SEL)
{
    if (!state().srgb) {
        Object* space = rt().make(objc_getClass("NSColorSpace"));
        space->constant = true;
        space->label = "NSColorSpace(sRGB)";
        state().srgb = space;
    }
    return state().srgb;
}

// ---- NSBitmapImageRep, NSImageRep ----

id bitmap_init(id self, SEL, unsigned char** planes, NSInteger wide, NSInteger high, NSInteger bits, NSInteger samples,
               BOOL_, BOOL_, id, NSInteger bytes_per_row, NSInteger)
{
    // Only the format this double can store is accepted: memory it allocates itself, a positive
    // size, and four samples of 8 bits. Failure follows the Cocoa rule for init: the allocated
    // object is released and null returned, so the caller must use the result and not its old
    // pointer.
    if (state().script.bitmap_init_fails || planes || wide <= 0 || high <= 0 || bits != 8 || samples != 4) {
        rt().release(self);
        return nullptr;
    }
    set_value(self, "width", wide);
    set_value(self, "height", high);
    // The buffer is filled with 0xEE and not zero, so pixels nobody wrote stand out from ones
    // cleared to zero. Its size follows the row length, including padding: 40 bytes per row and 5
    // rows give 200 bytes.
    obj(self)->bytes.assign(std::size_t(bytes_per_row) * std::size_t(high), 0xEE);
    return self;
}
unsigned char* bitmap_data(id self, SEL)
{
    // The pointer goes straight into the object's buffer, so what the caller writes through it is
    // what image_rep_draw later records.
    return state().script.bitmap_data_missing ? nullptr : obj(self)->bytes.data();
}
id bitmap_retagging(id self, SEL, id space)
{
    if (state().script.retagging_fails)
        return nullptr;
    id copy = make("NSBitmapImageRep");
    // The copy has its own pixels, so writing to the original afterwards does not change it. Width
    // and height come along with the values, while links do not; the colour space is therefore set
    // on the copy alone.
    obj(copy)->bytes = obj(self)->bytes;
    obj(copy)->values = obj(self)->values;
    set_retained(copy, "colorSpace", space);
    return autoreleased(copy);
}
BOOL_ image_rep_draw(id self, SEL, NSRect, NSRect, NSUInteger, double, BOOL_, id)
{
    appkit::Drawing drawing;
    drawing.representation = obj(self)->label;
    if (id space = link(self, "colorSpace"))
        drawing.colour_space = describe(space);
    drawing.width = value_of<NSInteger>(self, "width");
    drawing.height = value_of<NSInteger>(self, "height");
    // The pixels are copied at the time of the draw, so a bitmap that is reused for the next frame
    // does not alter the drawings already recorded.
    drawing.pixels = obj(self)->bytes;
    state().drawings.push_back(std::move(drawing));
    return yes;
}

// ---- NSEvent ----

NSPoint event_location(id self, SEL)
{
    return value_of<NSPoint>(self, "location");
}
unsigned short event_key_code(id self, SEL)
{
    return value_of<unsigned short>(self, "keyCode");
}
NSUInteger event_modifier_flags(id self, SEL)
{
    return value_of<NSUInteger>(self, "modifierFlags");
}

// Registers the classes, methods and protocols by name. Methods defined on metaclass(...) are
// class methods, the others instance methods. Superclasses are defined before the classes that
// name them, so keep that order when adding one. A selector must match the real one letter for
// letter, colons included, and the function's parameters after self and SEL must match the
// arguments sent.
void define_classes()
{
    using N = NSInteger;
    using U = NSUInteger;
    Class object = define_class("NSObject", nullptr);
    define<&object_alloc>(metaclass(object), "alloc");
    define<&object_new>(metaclass(object), "new");
    define<&object_init>(object, "init");
    define<&object_retain>(object, "retain");
    define<&object_release>(object, "release");
    define<&object_autorelease>(object, "autorelease");

    Class string = define_class("NSString", "NSObject");
    define<&string_with_utf8>(metaclass(string), "stringWithUTF8String:");
    define<&string_utf8>(string, "UTF8String");
    define<&string_length_of_bytes>(string, "lengthOfBytesUsingEncoding:");

    Class array = define_class("NSArray", "NSObject");
    define<&array_count>(array, "count");
    define<&array_first>(array, "firstObject");
    define<&array_at>(array, "objectAtIndex:");
    define<&array_with_objects>(metaclass(array), "arrayWithObjects:count:");
    Class number = define_class("NSNumber", "NSObject");
    define<&number_with_double>(metaclass(number), "numberWithDouble:");
    define<&number_with_long>(metaclass(number), "numberWithLong:");
    define<&dictionary_with_objects>(metaclass(define_class("NSDictionary", "NSObject")),
                                     "dictionaryWithObjects:forKeys:count:");
    define<&url_path>(define_class("NSURL", "NSObject"), "path");

    define<&locale_preferred_languages>(metaclass(define_class("NSLocale", "NSObject")), "preferredLanguages");
    Class workspace = define_class("NSWorkspace", "NSObject");
    define<&workspace_shared>(metaclass(workspace), "sharedWorkspace");
    define<&workspace_reduce_motion>(workspace, "accessibilityDisplayShouldReduceMotion");
    define<&workspace_running_applications>(workspace, "runningApplications");
    Class running = define_class("NSRunningApplication", "NSObject");
    define<&running_pid>(running, "processIdentifier");
    define<&running_bundle_url>(running, "bundleURL");
    define<&running_terminate>(running, "terminate");
    define<&running_force_terminate>(running, "forceTerminate");
    define<&thread_is_main>(metaclass(define_class("NSThread", "NSObject")), "isMainThread");
    Class run_loop = define_class("NSRunLoop", "NSObject");
    define<&run_loop_current>(metaclass(run_loop), "currentRunLoop");
    define<&run_loop_run_mode>(run_loop, "runMode:beforeDate:");
    define<&date_since_now>(metaclass(define_class("NSDate", "NSObject")), "dateWithTimeIntervalSinceNow:");
    Class pool = define_class("NSAutoreleasePool", "NSObject");
    define<&pool_init>(pool, "init");
    define<&pool_drain>(pool, "drain");

    define_class("NSResponder", "NSObject");
    Class application = define_class("NSApplication", "NSResponder");
    define<&application_shared>(metaclass(application), "sharedApplication");
    define<&application_set_activation_policy>(application, "setActivationPolicy:");
    define<&application_set_delegate>(application, "setDelegate:");
    define<&application_set_main_menu>(application, "setMainMenu:");
    define<&application_activate>(application, "activateIgnoringOtherApps:");
    define<&application_run>(application, "run");
    define<&application_terminate>(application, "terminate:");

    Class window = define_class("NSWindow", "NSResponder");
    define<&window_init>(window, "initWithContentRect:styleMask:backing:defer:");
    define_recorded<void, BOOL_>(window, "setReleasedWhenClosed:");
    define<&window_set_title>(window, "setTitle:");
    define_recorded<void, BOOL_>(window, "setTitlebarAppearsTransparent:");
    define_recorded<void, N>(window, "setTitleVisibility:");
    define<&window_set_background_colour>(window, "setBackgroundColor:");
    define<&window_set_appearance>(window, "setAppearance:");
    define<&window_standard_button>(window, "standardWindowButton:");
    define<&window_set_delegate>(window, "setDelegate:");
    define<&window_set_content_view>(window, "setContentView:");
    define_recorded<void>(window, "center");
    define_recorded<void, id>(window, "makeKeyAndOrderFront:");
    define<&window_make_first_responder>(window, "makeFirstResponder:");
    define<&window_backing_scale>(window, "backingScaleFactor");
    define<&window_convert_rect_to_screen>(window, "convertRectToScreen:");
    define<&window_set_accessibility_default_button>(window, "setAccessibilityDefaultButton:");
    define<&window_accessibility_default_button>(window, "accessibilityDefaultButton");
    define<&window_set_accessibility_cancel_button>(window, "setAccessibilityCancelButton:");
    define<&window_accessibility_cancel_button>(window, "accessibilityCancelButton");
    define_recorded<void, BOOL_>(define_class("NSButton", "NSResponder"), "setEnabled:");

    Class view = define_class("NSView", "NSResponder");
    define<&view_init_with_frame>(view, "initWithFrame:");
    define<&view_add_tracking_area>(view, "addTrackingArea:");
    define<&view_set_needs_display>(view, "setNeedsDisplay:");
    define<&view_bounds>(view, "bounds");
    define<&view_convert_point_from_view>(view, "convertPoint:fromView:");
    define<&view_window>(view, "window");
    define<&view_convert_rect_to_view>(view, "convertRect:toView:");
    // What a view subclass overrides, with AppKit's encodings.
    const std::string with_object = method_encoding<void, id>();
    // These entries give a name and an encoding but no function. A subclass has to supply the
    // method itself, which holds for isFlipped too, though the conversions above send it.
    declare(view, "isFlipped", method_encoding<BOOL_>());
    declare(view, "isOpaque", method_encoding<BOOL_>());
    declare(view, "acceptsFirstResponder", method_encoding<BOOL_>());
    declare(view, "acceptsFirstMouse:", method_encoding<BOOL_, id>());
    declare(view, "drawRect:", method_encoding<void, NSRect>());
    for (const char* event : {"mouseMoved:", "mouseDragged:", "mouseExited:", "mouseEntered:", "mouseDown:", "mouseUp:",
                              "keyDown:", "keyUp:", "cancelOperation:"})
        declare(view, event, with_object);
    declare(view, "viewDidChangeBackingProperties", method_encoding<void>());
    declare(view, "accessibilityChildren", method_encoding<id>());
    declare(view, "accessibilityFocusedUIElement", method_encoding<id>());
    declare(view, "accessibilityHitTest:", method_encoding<id, NSPoint>());
    declare(view, "isAccessibilityElement", method_encoding<BOOL_>());

    // What an accessibility element answers, with AppKit's encodings.
    Class element = define_class("NSAccessibilityElement", "NSObject");
    for (const char* getter : {"accessibilityRole", "accessibilityRoleDescription", "accessibilityLabel",
                               "accessibilityValue", "accessibilityValueDescription", "accessibilityMinValue",
                               "accessibilityMaxValue", "accessibilityParent"})
        declare(element, getter, method_encoding<id>());
    for (const char* getter :
         {"isAccessibilityElement", "isAccessibilityEnabled", "isAccessibilityFocused", "accessibilityPerformPress"})
        declare(element, getter, method_encoding<BOOL_>());
    declare(element, "accessibilityFrame", method_encoding<NSRect>());
    define<&tracking_area_init>(define_class("NSTrackingArea", "NSObject"), "initWithRect:options:owner:userInfo:");

    Class menu = define_class("NSMenu", "NSObject");
    define<&menu_add_item>(menu, "addItem:");
    Class item = define_class("NSMenuItem", "NSObject");
    define<&menu_item_init>(item, "initWithTitle:action:keyEquivalent:");
    define<&menu_item_set_submenu>(item, "setSubmenu:");

    Class timer = define_class("NSTimer", "NSObject");
    define<&timer_scheduled>(metaclass(timer), "scheduledTimerWithTimeInterval:target:selector:userInfo:repeats:");
    define<&timer_invalidate>(timer, "invalidate");

    define<&colour_srgb>(metaclass(define_class("NSColor", "NSObject")), "colorWithSRGBRed:green:blue:alpha:");
    define<&appearance_named>(metaclass(define_class("NSAppearance", "NSObject")), "appearanceNamed:");
    define<&colour_space_srgb>(metaclass(define_class("NSColorSpace", "NSObject")), "sRGBColorSpace");
    Class image_rep = define_class("NSImageRep", "NSObject");
    define<&image_rep_draw>(image_rep, "drawInRect:fromRect:operation:fraction:respectFlipped:hints:");
    Class bitmap = define_class("NSBitmapImageRep", "NSImageRep");
    define<&bitmap_init>(bitmap, "initWithBitmapDataPlanes:pixelsWide:pixelsHigh:bitsPerSample:samplesPerPixel:"
                                 "hasAlpha:isPlanar:colorSpaceName:bytesPerRow:bitsPerPixel:");
    define<&bitmap_data>(bitmap, "bitmapData");
    define<&bitmap_retagging>(bitmap, "bitmapImageRepByRetaggingWithColorSpace:");

    Class event = define_class("NSEvent", "NSObject");
    define<&event_location>(event, "locationInWindow");
    define<&event_key_code>(event, "keyCode");
    define<&event_modifier_flags>(event, "modifierFlags");
    define_class("NSNotification", "NSObject");

    define_protocol("NSObject", {});
    define_protocol("NSApplicationDelegate", {{"applicationDidFinishLaunching:", method_encoding<void, id>()},
                                              {"applicationShouldTerminate:", method_encoding<U, id>()}});
    define_protocol("NSWindowDelegate", {{"windowShouldClose:", method_encoding<BOOL_, id>()}});
}

// Runs an event's delivery the way the event loop does: inside a pool of its own.
template <typename Work>
auto in_pool(Work&& work)
{
    void* pool = objc_autoreleasePoolPush();
    if constexpr (std::is_void_v<decltype(work())>) {
        work();
        objc_autoreleasePoolPop(pool);
    } else {
        auto result = work();
        objc_autoreleasePoolPop(pool);
        return result;
    }
}

// The event belongs to the current pool, so call this inside in_pool, as mouse and key do. The
// parameter types are the ones the event's accessors read, which also turns a literal 0 into the
// right type.
id new_event(NSPoint location, unsigned short key_code, NSUInteger modifier_flags = 0)
{
    id event = autoreleased(make("NSEvent"));
    set_value(event, "location", location);
    set_value(event, "keyCode", key_code);
    set_value(event, "modifierFlags", modifier_flags);
    return event;
}

// The string constants and functions the layer finds as C symbols.
Object g_device_rgb;
Object g_dark_aqua;
Object g_default_run_loop_mode;

} // namespace

extern "C" {
void NSAccessibilityPostNotification(id element, id notification);
void NSAccessibilityPostNotificationWithUserInfo(id element, id notification, id user_info);
id NSAccessibilityUnignoredAncestor(id element);
id NSAccessibilityRoleDescription(id role, id subrole);
extern id const NSDeviceRGBColorSpace;
extern id const NSAppearanceNameDarkAqua;
extern id const NSDefaultRunLoopMode;
// The constants point at static objects, so their addresses are fixed from the start, but class
// and text are filled in only by install(); use them after it.
id const NSDeviceRGBColorSpace = &g_device_rgb;
id const NSAppearanceNameDarkAqua = &g_dark_aqua;
id const NSDefaultRunLoopMode = &g_default_run_loop_mode;

void NSAccessibilityPostNotificationWithUserInfo(id element, id notification, id user_info)
{
    Call call;
    // One function serves both calls, and the recorded name tells them apart by whether user info
    // was given.
    call.selector = user_info ? "NSAccessibilityPostNotificationWithUserInfo" : "NSAccessibilityPostNotification";
    call.arguments = {describe(element), describe(notification)};
    if (user_info)
        call.arguments.push_back(describe(user_info));
    rt().record(std::move(call));
    appkit::Notification posted{element, object(notification)->text, {}};
    if (user_info) {
        const auto& items = object(user_info)->items;
        // Takes keys at even and values at odd positions, as dictionary_with_objects laid them
        // out: four items are read as (0, 1) and (2, 3). Values are kept as descriptions, so the
        // record does not depend on the objects living on.
        for (std::size_t i = 0; i + 1 < items.size(); i += 2)
            posted.user_info[object(items[i])->text] = describe(items[i + 1]);
    }
    state().notifications.push_back(std::move(posted));
}

void NSAccessibilityPostNotification(id element, id notification)
{
    NSAccessibilityPostNotificationWithUserInfo(element, notification, nullptr);
}

// A view is ignored by accessibility, as a plain NSView is, and so are the views between it and
// its window: the window is its nearest unignored ancestor. Anything else answers for itself.
id NSAccessibilityUnignoredAncestor(id element)
{
    Call call;
    call.selector = "NSAccessibilityUnignoredAncestor";
    call.arguments = {describe(element)};
    // The call is recorded before the answer is known, and the index lets complete() add the
    // answer to that same entry.
    const std::size_t index = rt().record(std::move(call));
    bool view = false;
    // Walks up the superclasses until one is NSView, so subclasses count as views. Null and class
    // objects skip the walk and are returned as they came. A view that is in no window gets null.
    for (Class c = element && !is_class(element) ? element->isa : nullptr; c && !view; c = c->superclass)
        view = c->name == "NSView";
    id answer = view ? link(element, "window") : element;
    rt().complete(index, describe(answer));
    return answer;
}

// What the system says for a role: the roles AppKit names publicly, and nothing for one it does
// not know (as "AXHeading" may be before macOS 26).
id NSAccessibilityRoleDescription(id role, id subrole)
{
    Call call;
    call.selector = "NSAccessibilityRoleDescription";
    call.arguments = {describe(role), describe(subrole)};
    const std::size_t index = rt().record(std::move(call));
    static const std::map<std::string, std::string> said{
        {"AXButton", "button"}, {"AXStaticText", "text"}, {"AXProgressIndicator", "progress indicator"}};
    // The subrole is recorded but does not influence the answer. A null or unknown role yields a
    // string object without text, never a null pointer.
    const auto found = role ? said.find(object(role)->text) : said.end();
    id answer = autoreleased(new_string(found == said.end() ? std::string() : found->second));
    rt().complete(index, describe(answer));
    return answer;
}

int _NSGetExecutablePath(char* buffer, std::uint32_t* size)
{
    const std::string& path = state().script.executable_path;
    Call call;
    call.selector = "_NSGetExecutablePath";
    call.arguments = {std::to_string(*size)};
    const std::size_t index = rt().record(std::move(call));
    // The terminating zero needs room as well: a path of 10 characters fits a size of 11. With a
    // size of 10 the buffer stays untouched, *size becomes 11 and the result is -1, so the caller
    // can allocate that much and call again. The size passed in was recorded above, before it can
    // change here.
    const bool fits = path.size() + 1 <= *size;
    if (fits)
        std::memcpy(buffer, path.c_str(), path.size() + 1);
    else
        *size = static_cast<std::uint32_t>(path.size() + 1);
    rt().complete(index, fits ? "0 \"" + path + "\"" : "-1");
    return fits ? 0 : -1;
}
}

namespace appkit {

// Call this at the start of each test. Classes and constants are set up only on the first call,
// while the runtime and the state are reset on each one.
Script& install()
{
    static const bool defined = [] {
        define_classes();
        for (auto [o, text] : {std::pair{&g_device_rgb, "NSDeviceRGBColorSpace"}, {&g_dark_aqua, "NSAppearanceNameDarkAqua"},
                               {&g_default_run_loop_mode, "kCFRunLoopDefaultMode"}}) {
            // Needs NSString to be registered already, so define_classes must run first.
            o->isa = objc_getClass("NSString");
            o->text = text;
            o->label = std::string("@\"") + text + "\"";
            o->constant = true;
        }
        return true;
    }();
    (void)defined;
    rt().reset();
    State& s = state();
    // Assigned in place, so a script reference from an earlier install() remains valid but now
    // shows the defaults. The old object pointers are simply dropped, not released, as the runtime
    // has just been reset.
    s = State{};
    return s.script;
}

Script& script()
{
    return state().script;
}

id application()
{
    return state().application;
}
id delegate()
{
    return link(application(), "delegate");
}
id main_menu()
{
    return link(application(), "mainMenu");
}
// The content view of the newest window, or null when there is no window or no content view yet.
// The event functions below deliver to it, so the code under test must have built its window
// before they are used.
id view()
{
    return link(window(), "contentView");
}
id window()
{
    // The window the delegate's view lives in: the last one made.
    const auto windows = rt().live_objects("NSWindow");
    return windows.empty() ? nullptr : windows.back();
}
// Returns a copy, which lets fire_timers walk the list while callbacks add or invalidate timers.
std::vector<id> timers()
{
    return state().timers;
}
bool needs_display()
{
    return view() && value_of<bool>(view(), "needsDisplay");
}
bool terminated()
{
    return state().terminated;
}
std::vector<Drawing> drawings()
{
    return state().drawings;
}
std::vector<Notification> notifications()
{
    return state().notifications;
}

// Asks the view inside a pool and returns the children with one extra reference each, so they
// outlive the pool and the array they came in.
std::vector<id> accessibility_children()
{
    return in_pool([] {
        id array = deliver<id>(view(), "accessibilityChildren");
        std::vector<id> children = array ? obj(array)->items : std::vector<id>{};
        // What the system keeps of them: a reference each, beyond this pool.
        for (id child : children)
            rt().retain(child);
        return children;
    });
}

void finish_launching()
{
    in_pool([] { deliver<void>(delegate(), "applicationDidFinishLaunching:", autoreleased(make("NSNotification"))); });
}

void fire_timers()
{
    // Works on the list as it was at the start: a timer scheduled by a callback waits for the next
    // pass. Intervals are ignored, so the pass itself is the tick.
    for (id timer : timers()) {
        // A timer invalidated by an earlier one in this pass does not fire.
        const auto live = timers();
        if (std::find(live.begin(), live.end(), timer) == live.end())
            continue;
        // The callback may invalidate its own timer and so give up the run loop's reference; this
        // one keeps the timer valid until the delivery is over.
        rt().retain(timer);
        in_pool([&] { deliver<void>(link(timer, "target"), describe(value_of<SEL>(timer, "selector")).c_str(), timer); });
        rt().release(timer);
    }
}

// Draws only if the view has asked for it and tells whether it did. The whole view is passed as
// the dirty rectangle.
bool display()
{
    if (!needs_display())
        return false;
    // Cleared before drawing, so a request made from within drawRect: survives and leads to
    // another draw in the next pass.
    set_value(view(), "needsDisplay", false);
    const NSRect dirty{{0, 0}, value_of<NSRect>(view(), "frame").size};
    in_pool([&] { deliver<void>(view(), "drawRect:", dirty); });
    return true;
}

// The position is in window coordinates, with y counted from the bottom. In a flipped view 300
// high that fills the window, y = 290 is 10 below the top edge.
void mouse(const char* selector, double x, double y)
{
    in_pool([&] { deliver<void>(view(), selector, new_event({x, y}, 0)); });
}

void key(unsigned short key_code, NSUInteger modifier_flags)
{
    in_pool([&] { deliver<void>(view(), "keyDown:", new_event({}, key_code, modifier_flags)); });
}

void cancel_operation()
{
    in_pool([] { deliver<void>(view(), "cancelOperation:", window()); });
}

void change_backing_scale(double scale)
{
    // The scale changes before the view is told, since the view may read backingScaleFactor while
    // it handles the message.
    state().script.backing_scale = scale;
    in_pool([] { deliver<void>(view(), "viewDidChangeBackingProperties"); });
}

// Returns the delegate's answer and does nothing more: the window stays even if the answer is yes.
signed char click_close_button()
{
    return in_pool([] { return deliver<BOOL_>(delegate(), "windowShouldClose:", window()); });
}

void choose_quit()
{
    // The item's action goes up the responder chain to the application.
    id bar = main_menu();
    // Quit is looked up by position: the first item of the first submenu in the main menu. An
    // empty menu or missing submenu ends in the fault below, because link() accepts a null item.
    id item = bar && !obj(bar)->items.empty() ? obj(bar)->items.front() : nullptr;
    id submenu = link(item, "submenu");
    id quit = submenu && !obj(submenu)->items.empty() ? obj(submenu)->items.front() : nullptr;
    if (!quit) {
        rt().fault("no Quit item in the main menu");
        return;
    }
    SEL action = value_of<SEL>(quit, "action");
    // The action goes to the application itself. If it is terminate:, application_terminate then
    // asks the delegate, so the whole quit path runs.
    in_pool([&] { send<void>(application(), describe(action).c_str(), quit); });
}

// Makes the workspace see the applications the script reports now. Until this is called, a process
// that has ended in the script still appears to be running.
void turn_run_loop()
{
    std::lock_guard lock(rt().mutex());
    state().running = state().script.running_applications();
}

// Plays the event loop until the condition holds or the time is up, and tells which it was. The
// condition is checked before the clock, so one that already holds succeeds even with zero
// seconds.
bool run_until(const std::function<bool()>& done, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
        // The order within a pass lets a change travel through it at once: timers see the fresh
        // list of applications, and what they mark for display is drawn in the same pass, before
        // the condition is checked again.
        turn_run_loop();
        fire_timers();
        display();
    }
    return true;
}

} // namespace appkit
