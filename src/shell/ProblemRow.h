#pragma once

#include <QObject>

class QListWidget;

// Once a batch has ended, selects the first row whose file ended in a way the
// user should look at (BatchView's ProblemRole) and scrolls it into view,
// unless the user has selected a row since the batch began. Until then the
// list is left where the user keeps it.
class ProblemRow : public QObject
{
    Q_OBJECT

public:
    explicit ProblemRow(QListWidget *list);

    void BatchStarted();
    void BatchEnded();

private:
    QListWidget *list_;
    bool userSelected_ = false;
    bool selecting_ = false;
};
