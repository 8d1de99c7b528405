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
    Heading,  // the wordmark: the window's heading
    Text,     // the card's title and body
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
    // caption; for the progress bar the card's title.
    std::string label;
    // Progress bar only: the bar's value 0..1, or nullopt while it is indeterminate (checking
    // for a release). value_text is the body under the title, which says the same in words.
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

// One element a line: ROLE "LABEL" [value=V] [disabled] [default] [cancel] x y w h, with V the
// progress as 0.000..1.000 or "indeterminate", and the frame in points with two decimals.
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

// Says when to announce: once when the screen changes and once when the job's phase changes,
// never for progress within a phase. The first call only takes note: the window coming up is
// announced by the desktop itself.
class Announcer {
public:
    std::optional<Announcement> poll(const InterfaceModel& model);

private:
    struct Seen {
        Screen screen = Screen::Progress;
        std::optional<base::Phase> phase;
        bool operator==(const Seen&) const = default;
    };
    std::optional<Seen> m_seen;
};

} // namespace app
