#pragma once

// What assistive technology hears beyond Qt's defaults.
//
// Qt exposes a top-level window built on a plain QWidget as a generic client area, and on Linux
// it names a combo box by its current entry, so a screen reader announces "Acme S.A." where the
// user needs to hear "Compañía". The factory installed here exposes the agent's own windows
// built on QWidget with the window role, and a combo box that was given an accessible name under
// that name (its current entry stays its value).

namespace zentrika::ui {

// Installs the factory once per process; later calls do nothing. Call it before the first
// window is shown (the windows' constructors do).
void InstallAccessibility();

}  // namespace zentrika::ui
