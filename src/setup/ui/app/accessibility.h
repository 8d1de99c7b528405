#pragma once
// What the window shows, told in words for screen readers and the keyboard: one element per
// visible thing, top to bottom, with its role, its text, its state and its frame in view
// points. The description is built by the renderer from the same screen content and card
// layout that the frame paints (draw::describe), so it cannot drift from the picture; this
// header holds the plain values that the desktop's screen-reader bridge consumes.
//
// It changes exactly when what the frame shows changes: a screen, a text, a button's state, or
// the job's progress. Hover and press animations are not part of it.

#include "setup/ui/app/interface_model.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace app {

enum class Role : std::uint8_t {
    Heading,  // the card's title: what the screen is about
    Text,     // the wordmark and the card's body
    Progress, // the progress bar
    Button,
};

// A rectangle in view points: origin at the top left of the 600 × 470 view, y down.
struct ViewRect {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;

    bool operator==(const ViewRect&) const = default;
};

struct AccessibleElement {
    Role role = Role::Text;
    // The visible text in the interface language: the wordmark, the title or body, the button's
    // caption; for the progress bar a name of its own (the title and the body are elements of
    // their own, and would be read twice).
    std::string label;
    // Progress bar only: the bar's value 0..1, or nullopt while it is indeterminate (checking
    // for a release). value_text says the value in words: the whole percent, empty while
    // indeterminate.
    std::optional<float> progress;
    std::string value_text;
    // Buttons only.
    bool enabled = true;
    bool is_default = false;            // the button Return performs
    bool is_cancel = false;             // the button Escape stands for
    bool focused = false;               // holds the keyboard focus
    std::optional<std::size_t> button;  // index for press_button; nullopt for other roles
    ViewRect frame;

    bool operator==(const AccessibleElement&) const = default;
};

struct Description {
    std::vector<AccessibleElement> elements; // top to bottom, buttons left to right

    bool operator==(const Description&) const = default;
};

// One element a line: ROLE "LABEL" [value=V] [disabled] [default] [cancel] [focused] x y w h,
// with V the progress as 0.000..1.000 or "indeterminate", and the frame in points with two
// decimals.
// Quotes and backslashes in a label are escaped with a backslash, line breaks as \n.
std::string format_description(const Description& description);

// Something a screen reader should say now: the new screen's or phase's title and body.
struct Announcement {
    std::string title;
    std::string body;

    // Title and body on two lines, as spoken.
    std::string text() const;
    bool operator==(const Announcement&) const = default;
};

// The bar's value as a whole percent, rounded to the nearest: what is said and what counts as
// a change.
int whole_percent(float progress);

// Says when to announce: the first screen once the window is up, then once when the screen
// changes and once when the job's phase changes, never for progress within a phase. A job that
// ends on the screen it ran on changes nothing that is read: an ending that matters moves to
// another screen (announced then) or ends the program.
class Announcer {
public:
    // The window is up; nothing is announced before.
    void window_shown() { m_shown = true; }
    std::optional<Announcement> poll(const InterfaceModel& model);

private:
    struct Seen {
        Screen screen = Screen::Progress;
        std::optional<base::Phase> phase;
        bool operator==(const Seen&) const = default;
    };
    bool m_shown = false;
    std::optional<Seen> m_seen;
};

// Says when a screen reader should hear that the progress bar's value moved: when its whole
// percent differs from the one last told, at most once a second. A bar that appears (a new
// screen, announced as such) is only noted.
class ProgressNotices {
public:
    static constexpr Duration k_interval = std::chrono::seconds(1);

    bool poll(const Description& description, Instant now);

private:
    bool m_bar = false;
    std::optional<int> m_percent; // the last told or noted; nullopt while indeterminate
    std::optional<Instant> m_told_at;
};

} // namespace app
