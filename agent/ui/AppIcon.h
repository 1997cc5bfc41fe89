#pragma once

#include <QIcon>

namespace zentrika::ui {

// The program's own icon (window icon and tray icon).
QIcon AppIcon();

}  // namespace zentrika::ui
