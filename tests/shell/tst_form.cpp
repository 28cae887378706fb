// The main window as the user meets it: every control where the layout puts
// it, the font, the fixed frame, the keyboard order and the window's identity.

#include "TestMain.h"

#include "ChooseFolder.h"
#include "Placement.h"
#include "Unit1.h"

#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>

class TestForm : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // Owned by the hidden application window; cleanup deletes it explicitly before the next
        // test.
        form = new TForm1(ApplicationWindow());
        dialogsAsked = 0;
        // Replaces the folder dialog with a stub that only counts calls and returns no folder, as
        // if cancelled, so no real dialog blocks a test.
        SetFolderDialog([this](QWidget *, const QString &) {
            ++dialogsAsked;
            return std::optional<QByteArray>();
        });
    }
    void cleanup()
    {
        delete form;
        // An empty function is passed so later tests do not keep this test's stub.
        SetFolderDialog({});
    }

    void controls_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("className");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("caption");

        // Geometry is relative to the form, in pixels.
        QTest::newRow("Label1") << "Label1" << "QLabel" << QRect(8, 8, 30, 13) << "Folder";
        QTest::newRow("Label2") << "Label2" << "QLabel" << QRect(8, 271, 182, 13) << "Quenlow · made by Orvantis";
        QTest::newRow("Edit1") << "Edit1" << "QLineEdit" << QRect(8, 24, 488, 21) << "";
        QTest::newRow("Button1") << "Button1" << "QPushButton" << QRect(502, 23, 75, 22) << "Open";
        QTest::newRow("Button2") << "Button2" << "QPushButton" << QRect(502, 259, 75, 25) << "Edit all files";
        QTest::newRow("ListBox1") << "ListBox1" << "QListWidget" << QRect(8, 51, 569, 202) << "";
    }
    void controls()
    {
        QFETCH(QString, name);
        QFETCH(QString, className);
        QFETCH(QRect, geometry);
        QFETCH(QString, caption);

        // Found by object name among the form's children.
        const QWidget *control = form->findChild<QWidget *>(name);
        QVERIFY(control);
        QCOMPARE(control->metaObject()->className(), className);
        QCOMPARE(control->geometry(), geometry);
        // QListWidget has no "text" property, so the invalid value gives an empty string, matching
        // the rows' "".
        QCOMPARE(control->property("text").toString(), caption);
    }

    void window()
    {
        QCOMPARE(form->objectName(), QStringLiteral("Form1"));
        QCOMPARE(form->windowTitle(), QStringLiteral("Orvantis Quenlow"));
        QCOMPARE(form->windowIconText(), QStringLiteral("mp4 quenlow"));
        QVERIFY(!form->windowIcon().isNull());
        QCOMPARE(form->parentWidget(), ApplicationWindow());
        QCOMPARE(ApplicationWindow()->windowTitle(), QStringLiteral("mp4 quenlow"));
        // The application window is only an owner and is never shown.
        QVERIFY(!ApplicationWindow()->isVisible());
        QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Orvantis"));
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Quenlow"));
        QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("1.0.0.0"));

        // White behind the labels; the edit and the list keep the system's colour.
        QCOMPARE(form->palette().color(QPalette::Window), QColor(Qt::white));
        // The form fills its own background, while the label does not, so the white shows through.
        QVERIFY(form->autoFillBackground());
        QVERIFY(!form->Label1->autoFillBackground());
    }

    void fixedDialogFrame()
    {
        QCOMPARE(form->size(), QSize(585, 290));
        // Minimum, maximum and current size are equal, so the user cannot resize.
        QCOMPARE(form->minimumSize(), QSize(585, 290));
        QCOMPARE(form->maximumSize(), QSize(585, 290));
        const Qt::WindowFlags flags = form->windowFlags();
        QVERIFY(flags.testFlag(Qt::Window));
        QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowContextHelpButtonHint));
    }

    void font()
    {
        // Every control shows the layout's font: Tahoma from fonts-wine, 11 pixels.
        for (const QWidget *control : form->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            // QFontInfo reports the font actually matched, so a missing family or another size
            // fails here.
            const QFontInfo shown(control->font());
            QCOMPARE(shown.family(), QStringLiteral("Tahoma"));
            QCOMPARE(shown.pixelSize(), 11);
        }
    }

    void creditFitsItsLabel()
    {
        const QFontMetrics metrics(form->Label2->font());
        // The credit must fit in the label's width without being cut.
        QVERIFY(metrics.horizontalAdvance(form->Label2->text()) <= form->Label2->width());
    }

    void fileList()
    {
        const QListWidget *list = form->ListBox1;
        QVERIFY(list->uniformItemSizes());
        QCOMPARE(list->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(list->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
        QCOMPARE(list->textElideMode(), Qt::ElideNone);
        QCOMPARE(list->selectionMode(), QAbstractItemView::SingleSelection);
        QVERIFY(!list->isSortingEnabled());
        QCOMPARE(list->count(), 0);
    }

    // Rows lie 13 pixels apart, as the layout's item height says, so that
    // about 15 of them show in the list's 202 pixels.
    void rowsAreThirteenPixelsApart()
    {
        // Twenty rows, more than the list can show at once.
        for (int row = 0; row < 20; ++row)
            form->ListBox1->addItem(QStringLiteral("/home/ann/Videos/clip %1.mp4").arg(row));
        // Item rectangles are checked on a shown, laid-out list.
        showActive();
        const QListWidget *list = form->ListBox1;
        for (int row = 1; row < 20; ++row) {
            const QRect previous = list->visualItemRect(list->item(row - 1));
            const QRect current = list->visualItemRect(list->item(row));
            QCOMPARE(current.top() - previous.top(), 13);
            QCOMPARE(current.height(), 13);
        }
        int shown = 0;
        // contains of a rectangle counts a row only when it lies wholly inside the viewport; the
        // bool adds as 0 or 1. Fifteen rows take 195 pixels and a sixteenth would need 208.
        for (int row = 0; row < 20; ++row)
            shown += list->viewport()->rect().contains(list->visualItemRect(list->item(row)));
        QCOMPARE(shown, 15);
    }

    void firstFocusAndTabOrder()
    {
        showActive();
        // The edit has focus when the window first shows.
        QCOMPARE(QApplication::focusWidget(), form->Edit1);

        // Tab moves through both buttons and the list, then wraps back to the edit.
        const QList<QWidget *> order = {form->Button1, form->Button2, form->ListBox1, form->Edit1};
        for (QWidget *next : order) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), next);
        }
    }

    void keysOnButtons()
    {
        // Enter presses only the focused button; Esc and Enter elsewhere do nothing.
        showActive();
        // Return and Esc in the edit must not reach either button.
        QTest::keyClick(form->Edit1, Qt::Key_Return);
        QTest::keyClick(form->Edit1, Qt::Key_Escape);
        QCOMPARE(dialogsAsked, 0);
        form->Button1->setFocus();
        // Return on the focused button presses it, which asks for the folder dialog once.
        QTest::keyClick(form->Button1, Qt::Key_Return);
        QCOMPARE(dialogsAsked, 1);
        // The stub's empty answer leaves the form open.
        QVERIFY(form->isVisible());
    }

    void closing()
    {
        showActive();
        QVERIFY(form->close());
        QVERIFY(!form->isVisible());
    }

    void centring_data()
    {
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QSize>("outer");
        QTest::addColumn<QRect>("desktop");
        QTest::addColumn<QPoint>("origin");

        const QRect screen(0, 0, 1280, 1024);
        // (1280 - 590) / 2 = 345 and (1024 - 320) / 2 = 352.
        QTest::newRow("even") << screen << QSize(590, 320) << screen << QPoint(345, 352);
        // (1280 - 591) / 2 = 344.5 and (1024 - 327) / 2 = 348.5, both cut to 344 and 348.
        QTest::newRow("halves truncated") << screen << QSize(591, 327) << screen << QPoint(344, 348);
        // The centred origin would be (-60, -38); the row expects it held at the desktop's
        // top-left corner, here (0, 0).
        QTest::newRow("larger than the screen") << screen << QSize(1400, 1100) << screen << QPoint(0, 0);
        // (1280 - 1401) / 2 = -60.5 and (1024 - 1101) / 2 = -38.5 truncate toward zero; the
        // desktop reaches left to -1920 and up to -200, so the origin stays there.
        QTest::newRow("negative halves truncated toward zero")
            << screen << QSize(1401, 1101) << QRect(-1920, -200, 3200, 1224) << QPoint(-60, -38);
    }
    void centring()
    {
        QFETCH(QRect, screen);
        QFETCH(QSize, outer);
        QFETCH(QRect, desktop);
        QFETCH(QPoint, origin);
        QCOMPARE(CentredOrigin(screen, outer, desktop), origin);
    }

private:
    void showActive()
    {
        form->show();
        form->activateWindow();
        // Focus and key tests need the window really active; a timeout fails the test.
        QVERIFY(QTest::qWaitForWindowActive(form));
    }

    TForm1 *form = nullptr;
    int dialogsAsked = 0;
};

QUENLOW_TEST_MAIN(TestForm)
#include "tst_form.moc"
