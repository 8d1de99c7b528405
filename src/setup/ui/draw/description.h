#pragma once
// The window's description for screen readers (app::Description), built from the same screen
// content and card layout that the frame paints.

#include "setup/ui/app/accessibility.h"
#include "setup/ui/app/interface_model.h"
#include "setup/ui/text/text_engine.h"

namespace draw {

// The current screen as it is now: the wordmark as text, the card's title as the heading and its
// body as text, the progress bar on Screen::Progress, then the laid-out buttons left to right;
// every frame clipped to the view. The progress value is where the job's progress puts the bar
// (not the bar's smoothed position), so it moves with the job and not with every frame; it is
// indeterminate while the job checks for a release.
app::Description describe(const app::InterfaceModel& model, text::TextEngine& engine);

} // namespace draw
