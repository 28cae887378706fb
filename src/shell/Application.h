#pragma once

#include <QApplication>

class QWidget;

// The application object: a QApplication plus one hidden top-level widget, the
// application window. That window carries the title "mp4 quenlow", owns Form1
// and lends its title to the error box.
class TApplication : public QApplication
{
    Q_OBJECT

public:
    TApplication(int &argc, char **argv);
    ~TApplication() override;

    // Never shown; parent of Form1.
    QWidget *Window() const { return window_; }

    // Centres and shows the main form, then dispatches events until it closes.
    void Run(QWidget *mainForm);

    // The one place that catches what escapes an event handler.
    bool notify(QObject *receiver, QEvent *event) override;

private:
    QWidget *window_;
    QWidget *mainForm_ = nullptr;
};

// The running application's window, or null when no TApplication exists.
QWidget *ApplicationWindow();

// Registers the Tahoma that fonts-wine ships: fontconfig does not index it.
void RegisterTahoma();
