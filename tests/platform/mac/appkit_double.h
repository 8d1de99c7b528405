#pragma once
// Recording stand-ins for the AppKit and Foundation objects the macOS layer uses, and the part of
// AppKit that drives an application: the run loop as a test script, events delivered to the
// view and the delegate, the timer, display, and the terminate request.

#include "platform/mac/objc_double.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace appkit {

using objc_double::NSPoint;
using objc_double::NSRect;
using objc_double::NSUInteger;
using objc_double::Object;

// An entry of NSWorkspace's runningApplications.
struct RunningApplication {
    int pid = 0;
    std::optional<std::string> bundle_path; // nothing: no bundleURL
    bool url_without_path = false;          // a bundleURL whose path is nil
    std::function<void()> on_terminate;
    std::function<void()> on_force_terminate;
};

// What the stand-ins answer, set by the test before the layer runs.
struct Script {
    std::vector<std::string> preferred_languages{"en-US"};
    bool reduce_motion = false;
    std::string executable_path = "/Applications/Vantoria Setup.app/Contents/MacOS/vantoria-setup";
    bool main_thread = true;
    double backing_scale = 2.0;
    NSPoint window_origin{100, 200}; // the window's content on the screen, origin bottom left
    // The running applications as the system knows them. NSWorkspace's runningApplications
    // answers with what this gave the last time the main run loop turned (see turn_run_loop),
    // or the first time it is asked; it is read and each entry's callbacks run under the
    // runtime's lock, so they may share state with a test's other threads.
    std::function<std::vector<RunningApplication>()> running_applications = [] {
        return std::vector<RunningApplication>{};
    };
    // Whether -[NSRunLoop runMode:beforeDate:] finds anything attached to the run loop; without
    // it the call returns NO at once, as the system's does.
    bool run_loop_has_sources = true;
    bool bitmap_init_fails = false;
    bool bitmap_data_missing = false;
    bool retagging_fails = false;
    // Runs inside -[NSApplication run]; when it returns, so does run.
    std::function<void()> run_loop;
};

// Defines the stand-in classes (once per process) and starts a test: the runtime's calls,
// objects' state and the script are fresh.
Script& install();
Script& script();

// ---- What the layer made -----------------------------------------------------------------

id application();   // the shared NSApplication, nil until asked for
id delegate();      // the application's delegate
id main_menu();
id window();        // the window whose content view is the view
id view();          // the application's window's content view
std::vector<id> timers(); // scheduled and not invalidated
bool needs_display();
bool terminated();  // terminate: was answered with NSTerminateNow

// A picture -[NSImageRep drawInRect:...] drew.
struct Drawing {
    std::string representation; // label of the drawn representation
    std::string colour_space;   // label of the colour space it was retagged with, or empty
    long width = 0;
    long height = 0;
    std::vector<unsigned char> pixels;
};
std::vector<Drawing> drawings();

// An accessibility notification the layer posted.
struct Notification {
    id element = nullptr;
    std::string name;
    std::map<std::string, std::string> user_info; // key → described value
};
std::vector<Notification> notifications();
// The view's accessibilityChildren as the system asks for them; the system holds each one.
std::vector<id> accessibility_children();

// ---- AppKit's side of the run --------------------------------------------------------------

// An autorelease pool for a scope, as the event loop has around everything it calls.
struct Pool {
    Pool() : token(objc_autoreleasePoolPush()) {}
    ~Pool() { objc_autoreleasePoolPop(token); }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    void* token;
};

// Each event is delivered inside an autorelease pool, as the event loop does.
void finish_launching();                 // applicationDidFinishLaunching:
void fire_timers();                      // every scheduled timer once
bool display();                          // drawRect: with the bounds if the view needs it
// A mouse event at a position in window coordinates (origin bottom left).
void mouse(const char* selector, double x, double y);
void key(unsigned short key_code, NSUInteger modifier_flags = 0);
void cancel_operation();                 // cancelOperation: from the window (Escape, Command-period)
void change_backing_scale(double scale); // viewDidChangeBackingProperties
signed char click_close_button();        // windowShouldClose:
void choose_quit();                      // the Command-Q item's action, as the menu sends it
// One turn of the main run loop in a common mode: the workspace takes in the running
// applications' changes. run_until turns it, and so does -[NSRunLoop runMode:beforeDate:] on the
// main thread in the default mode.
void turn_run_loop();
// Repeats: timers, then display, until done() or the time limit in seconds (real time).
bool run_until(const std::function<bool()>& done, double seconds);

} // namespace appkit
