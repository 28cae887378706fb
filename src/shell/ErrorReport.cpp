/*
 * Shows an Exception in an application-modal error box owned by the active window, or by the
 * application window when none is active, then gives focus back to the window that had it.
 */
#include "ErrorReport.h"

#include "Application.h"
#include "Exception.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

QString ErrorBoxText(const QString &message)
{
    // Example: "Disk full" becomes "Disk full."; a message ending in "." or ")" is left as it is.
    if (!message.isEmpty() && message.back().unicode() > u'.')
        return message + u'.';
    return message;
}

void ShowException(const Exception &error)
{
    // A widget holding the mouse grab would keep the box from getting clicks.
    if (QWidget *grabber = QWidget::mouseGrabber())
        grabber->releaseMouse();
    if (dynamic_cast<const EAbort *>(&error))
        return;

    // QPointer turns null if that window is destroyed while the box runs.
    QPointer<QWidget> previouslyActive = QApplication::activeWindow();
    QWidget *owner = previouslyActive ? previouslyActive.data() : ApplicationWindow();
    const QString caption = ApplicationWindow() ? ApplicationWindow()->windowTitle() : QString();

    QMessageBox box(QMessageBox::Critical, caption, ErrorBoxText(error.Message()), QMessageBox::Ok, owner);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();

    if (previouslyActive)
        previouslyActive->activateWindow();
}
