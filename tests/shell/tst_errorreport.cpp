// The one report of errors that escape an event handler: the box's text rule,
// and what the user sees when a handler fails.

#include "TestMain.h"

#include "ErrorReport.h"
#include "Exception.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace {

// What an error box showed before the watcher pressed its OK button.
struct SeenBox
{
    // Window title and message text as the box showed them.
    QString caption, text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
    // True only for an application-modal box.
    bool modal;
};

// A button whose handler fails with the given error part-way through.
class FailingButton : public QPushButton
{
public:
    // fail is copied into the slot, so it lives as long as the connection.
    explicit FailingButton(std::function<void()> fail)
    {
        connect(this, &QPushButton::clicked, this, [this, fail] {
            // When fail throws, the line after it does not run.
            fail();
            // Counts only a return from fail; the tests expect 0, so each throw leaves the slot
            // before this step.
            ++stepsAfterTheFailure;
        });
    }
    int stepsAfterTheFailure = 0;
};

} // namespace

class TestErrorReport : public QObject
{
    Q_OBJECT

private slots:
    void boxText_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");

        // Per these rows, a full stop is added after a letter, a digit or '/', and nowhere else.
        QTest::newRow("ends in a letter") << "Resource mp4box not found" << "Resource mp4box not found.";
        QTest::newRow("ends in a full stop") << "Access is denied." << "Access is denied.";
        // A trailing blank, quote, parenthesis, comma or hyphen leaves the text as it is, as the
        // next rows show.
        QTest::newRow("ends in a blank") << "Disk full " << "Disk full ";
        QTest::newRow("ends in a double quote") << "Cannot create file \"a\"" << "Cannot create file \"a\"";
        QTest::newRow("ends in a parenthesis") << "Failed (5)" << "Failed (5)";
        QTest::newRow("ends in a comma") << "One," << "One,";
        QTest::newRow("ends in a hyphen") << "Half-" << "Half-";
        // An empty message stays empty; no lone full stop is shown.
        QTest::newRow("empty") << "" << "";
        // '/' is the ASCII code right after '.', and it still gets the full stop.
        QTest::newRow("ends in a slash, just above the full stop") << "In /tmp/" << "In /tmp/.";
        QTest::newRow("ends in a digit") << "Error 5" << "Error 5.";
        // Letters beyond ASCII count as letters here.
        QTest::newRow("ends in a letter beyond ASCII") << "Vælg mappe æ" << "Vælg mappe æ.";
    }
    void boxText()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(ErrorBoxText(message), shown);
    }

    void failingHandlerShowsTheBoxAndTheProgramGoesOn()
    {
        FailingButton button([] { throw Exception(QStringLiteral("Resource mp4box not found")); });
        button.show();

        // Clicking twice shows that a failure leaves the program able to handle the next click and
        // report again.
        for (int click = 1; click <= 2; ++click) {
            const QList<SeenBox> boxes = BoxesShownWhile([&] { QTest::mouseClick(&button, Qt::LeftButton); });
            QCOMPARE(boxes.size(), 1);
            // The caption is the same text tst_form expects as the application window's title.
            QCOMPARE(boxes[0].caption, QStringLiteral("mp4 quenlow"));
            QCOMPARE(boxes[0].text, QStringLiteral("Resource mp4box not found."));
            QCOMPARE(boxes[0].icon, QMessageBox::Critical);
            QCOMPARE(boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
            QVERIFY(boxes[0].modal);
        }
        // Neither click got past the throw.
        QCOMPARE(button.stepsAfterTheFailure, 0);
        // The window survives both failures.
        QVERIFY(button.isVisible());
    }

    void silentAbortShowsNothing()
    {
        // EAbort is reported by no box at all.
        FailingButton button([] { throw EAbort(); });
        button.show();
        QVERIFY(BoxesShownWhile([&] { QTest::mouseClick(&button, Qt::LeftButton); }).isEmpty());
        QCOMPARE(button.stepsAfterTheFailure, 0);
    }

private:
    // Runs the action; every message box that comes up meanwhile is noted and
    // answered with OK, as the user would.
    static QList<SeenBox> BoxesShownWhile(const std::function<void()> &action)
    {
        // Filled by the timer's slot while action runs.
        QList<SeenBox> seen;
        // A modal box blocks action inside its own event loop; the timer still fires there, which
        // is how the box is seen and closed.
        QTimer watcher;
        QObject::connect(&watcher, &QTimer::timeout, [&seen] {
            // Polls for the active modal widget; other modal widgets are ignored.
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            // Skips ticks when no box is up, or one not yet or no longer visible, so each box is
            // noted once.
            if (!box || !box->isVisible())
                return;
            seen.append({box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                         box->windowModality() == Qt::ApplicationModal});
            // Pressing OK ends the box's loop and lets action go on; without it the test would
            // hang.
            box->button(QMessageBox::Ok)->click();
        });
        // Checks every 20 ms; the timer stops when it goes out of scope after action returns.
        watcher.start(20);
        action();
        // Empty when no box came up.
        return seen;
    }
};

QUENLOW_TEST_MAIN(TestErrorReport)
#include "tst_errorreport.moc"
