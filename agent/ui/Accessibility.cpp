#include "agent/ui/Accessibility.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QToolButton>

namespace zentrika::ui {

namespace {
void SelectCurrentEntry(QComboBox* box) {
    QItemSelectionModel* selection = box->view()->selectionModel();
    if (selection == nullptr) return;
    const QModelIndex current =
        box->model()->index(box->currentIndex(), box->modelColumn(), box->rootModelIndex());
    if (!current.isValid()) {
        selection->clear();
        return;
    }
    if (!selection->isSelected(current) || selection->selectedIndexes().size() != 1)
        selection->setCurrentIndex(current, QItemSelectionModel::ClearAndSelect);
}
}  // namespace

void ExposeCurrentEntryAsSelection(QComboBox* box) {
    QObject::connect(box, &QComboBox::currentIndexChanged, box, [box] { SelectCurrentEntry(box); });
    QObject::connect(box->model(), &QAbstractItemModel::modelReset, box,
                     [box] { SelectCurrentEntry(box); });
    QObject::connect(box->view()->selectionModel(), &QItemSelectionModel::selectionChanged, box,
                     [box] {
                         // While the list is open the highlight follows the pointer and the
                         // arrow keys; only a pick (Enter, a click) chooses, as Qt does it.
                         if (box->view()->isVisible()) return;
                         const QModelIndexList rows =
                             box->view()->selectionModel()->selectedRows(box->modelColumn());
                         if (rows.size() == 1 && rows.front().row() != box->currentIndex())
                             box->setCurrentIndex(rows.front().row());
                     });
    SelectCurrentEntry(box);
}

void NameClearButton(QLineEdit* edit) {
    // The button Qt adds for clearButtonEnabled is the line edit's own tool button child.
    for (QToolButton* button : edit->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly))
        button->setAccessibleName(QString::fromUtf8(kClearSearchName));
}

}  // namespace zentrika::ui
