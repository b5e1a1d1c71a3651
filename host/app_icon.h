// The application's icon, drawn: a white shield on the brand blue. The tray shows it with a
// tick while the VPN is connected; the installed icons are the ticked one at each size.
#pragma once

#include <QIcon>
#include <QImage>

namespace kivo::host {

// The icon at `size` × `size` pixels, with or without the tick.
QImage renderAppIcon(int size, bool tick);
// The icon at the usual sizes.
QIcon appIcon(bool tick);

}  // namespace kivo::host
