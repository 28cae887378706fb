/*
 * Tracks whether the user chose a row during a batch. A selection change counts unless selecting_
 * marks it as this object's own, and BatchEnded selects the first ProblemRole row only when none
 * counted.
 */
#include "ProblemRow.h"

#include "BatchView.h"

#include <QListWidget>

ProblemRow::ProblemRow(QListWidget *list) : QObject(list), list_(list)
{
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] { userSelected_ |= !selecting_; });
    // A click on the row that is selected already selects it all the same.
    connect(list_, &QListWidget::itemPressed, this, [this] { userSelected_ = true; });
}

void ProblemRow::BatchStarted()
{
    userSelected_ = false;
}

void ProblemRow::BatchEnded()
{
    if (userSelected_)
        return;
    for (int i = 0; i < list_->count(); ++i) {
        QListWidgetItem *row = list_->item(i);
        if (!row->data(ProblemRole).toBool())
            continue;
        // The flag keeps this selection from counting as the user's.
        selecting_ = true;
        list_->setCurrentItem(row);
        selecting_ = false;
        list_->scrollToItem(row, QAbstractItemView::PositionAtCenter);
        return;
    }
}
