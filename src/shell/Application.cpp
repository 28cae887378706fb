#include "Application.h"

#include "ErrorReport.h"
#include "Exception.h"
#include "Placement.h"

#include <QFile>
#include <QFontDatabase>
#include <QIcon>
#include <QWidget>

namespace {
const char *const TahomaFile = "/usr/share/wine/fonts/tahoma.ttf";
}

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    setOrganizationName(QStringLiteral("Orvantis"));
    setApplicationName(QStringLiteral("Quenlow"));
    setApplicationVersion(QStringLiteral("1.0.0.0"));
    setDesktopFileName(QStringLiteral("org.orvantis.Quenlow"));
    // The picture of res/quenlow.ico; Qt's ico reader ignores the 1-bit mask
    // that gives that file its outline, so the window takes the png.
    setWindowIcon(QIcon(QStringLiteral(":/quenlow.png")));
    RegisterTahoma();

    window_ = new QWidget;
    window_->setWindowTitle(QStringLiteral("mp4 quenlow"));
    // Only Form1 decides when the program ends.
    window_->setAttribute(Qt::WA_QuitOnClose, false);
}

TApplication::~TApplication()
{
    delete window_;
}

void TApplication::Run(QWidget *mainForm)
{
    mainForm_ = mainForm;
    CentreOnScreen(mainForm);
    mainForm->show();
    exec();
}

bool TApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        const bool handled = QApplication::notify(receiver, event);
        // Qt does not count a window owned by another as a last window, so the
        // loop is ended here once the main form has agreed to close.
        if (event->type() == QEvent::Close && receiver == mainForm_ && event->isAccepted())
            quit();
        return handled;
    } catch (const Exception &error) {
        ShowException(error);
        return true;
    }
}

QWidget *ApplicationWindow()
{
    auto *application = qobject_cast<TApplication *>(QCoreApplication::instance());
    return application ? application->Window() : nullptr;
}

void RegisterTahoma()
{
    if (QFile::exists(QLatin1String(TahomaFile)))
        QFontDatabase::addApplicationFont(QLatin1String(TahomaFile));
}
