// Whether the desktop asks applications for less motion, read where the platform offers it.
#pragma once

#include <functional>

namespace kivo {

// Answers true when the user asked the desktop for reduced motion; read at each use, so a
// change of the setting applies to the next animation.
using ReducedMotionReader = std::function<bool()>;

// GNOME's "enable-animations" of org.gnome.desktop.interface, through GSettings: false there
// means reduced motion. Without the schema (another desktop, or none) animations stay on.
bool desktopAsksForReducedMotion();

}  // namespace kivo
