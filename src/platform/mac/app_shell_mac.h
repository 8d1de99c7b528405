#pragma once
// The AppKit application around the interface model: application object, menu, one fixed-size
// window with one custom view, the timer, and the presentation of finished frames. Apple only.

#include "platform/app_shell.h"
