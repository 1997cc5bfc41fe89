#pragma once

// What assistive technology needs beyond what Qt gives by itself.
//
// Qt's own interfaces do the work: a selector (QComboBox) is announced by its buddy label
// through the "labelled by" relation, its entries are the children of its list and its
// current entry is the list's selected item. Two gaps are closed here without replacing any of
// Qt's interfaces: a combo box leaves its list's selection alone while the list is closed (so no
// entry reads as selected, and selecting one over the accessibility bus would choose nothing),
// and a line edit's clear button has no name.

class QComboBox;
class QLineEdit;

namespace zentrika::ui {

// Keeps the box's current entry and the selection of its (closed) list the same in both
// directions: the current entry is shown as the selected item, and an item selected through the
// accessibility bus becomes the current entry, as if the user had picked it from the list.
void ExposeCurrentEntryAsSelection(QComboBox* box);

// Names the clear button the line edit shows while it holds text ("Borrar búsqueda").
void NameClearButton(QLineEdit* edit);
inline constexpr const char* kClearSearchName = "Borrar búsqueda";

}  // namespace zentrika::ui
