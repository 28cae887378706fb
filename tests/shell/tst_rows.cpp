// The list's rows as the user reads them: the tooltip of each mark, wrapped to
// the window; a row copied as one line; a file's URI for the file manager.

#include "TestMain.h"

#include "BatchView.h"
#include "ListMenu.h"
#include "ShowInFolder.h"
#include "Unit1.h"

#include <QClipboard>
#include <QHelpEvent>
#include <QLabel>
#include <QListWidget>
#include <QToolTip>

namespace {

// What the tool says about a file it will not take, with a long path.
const QByteArray ToolLine = "mp4box: /home/ann/Videos/Holidays/2023 Summer in the mountains/day 3 - the long walk up "
                            "to the lake.mp4: the 'mdat' box at offset 40 needs 291189 bytes, only 149960 are left";

} // namespace

class TestRows : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // Each test gets a fresh form with one row, so marks, tooltips and selections do not carry
        // over.
        form = new TForm1(ApplicationWindow());
        form->ListBox1->addItem(QStringLiteral("/home/ann/Videos/clip.mp4"));
        row = form->ListBox1->item(0);
    }
    void cleanup()
    {
        // A tooltip left on screen would otherwise be found by ShownToolTip in a later test.
        QToolTip::hideText();
        // The row belongs to the list and is destroyed with the form.
        delete form;
    }

    void tooltipSaysWhatTheMarkMeans_data()
    {
        // state is a FileState stored as int and cast back; notStarted turns a Waiting row into
        // "not started".
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("notStarted");
        QTest::addColumn<QString>("mark");
        QTest::addColumn<QString>("meaning");

        QTest::newRow("rewritten") << int(FileState::Rewritten) << false << "rewritten" << "Rewritten.";
        QTest::newRow("left alone") << int(FileState::LeftAlone) << false << "left alone"
                                    << "Already in the streaming layout; left alone.";
        QTest::newRow("refused") << int(FileState::Refused) << false << "refused"
                                 << "Not rewritten: the tool refused this file.";
        QTest::newRow("failed") << int(FileState::Failed) << false << "failed"
                                << "Not rewritten: the tool failed on this file.";
        QTest::newRow("stopped") << int(FileState::Stopped) << false << "stopped"
                                 << "Not finished: the tool was stopped before it ended.";
        QTest::newRow("not run") << int(FileState::NotRun) << false << "not run"
                                 << "Not rewritten: the tool could not be run.";
        QTest::newRow("waiting") << int(FileState::Waiting) << false << "waiting" << "Waiting for its turn.";
        QTest::newRow("working") << int(FileState::Working) << false << "working" << "Being rewritten.";
        QTest::newRow("not started") << int(FileState::Waiting) << true << "not started"
                                     << "Not started: the waiting files were stopped.";
    }
    void tooltipSaysWhatTheMarkMeans()
    {
        QFETCH(int, state);
        QFETCH(bool, notStarted);
        QFETCH(QString, mark);
        QFETCH(QString, meaning);

        // The expected tooltip is the meaning, a line break, then the tool's line decoded as
        // UTF-8.
        ShowOnRow(*row, {FileState(state), -1, ToolLine}, notStarted);
        QCOMPARE(row->data(MarkRole).toString(), mark);
        QCOMPARE(row->toolTip(), meaning + u'\n' + QString::fromUtf8(ToolLine));
        // Without a line of the tool's, the meaning alone.
        ShowOnRow(*row, {FileState(state), -1, {}}, notStarted);
        QCOMPARE(row->toolTip(), meaning);
    }

    void tooltipIsWrappedToTheWindow()
    {
        ShowOnRow(*row, {FileState::Refused, -1, ToolLine}, false);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form));
        QWidget *viewport = form->ListBox1->viewport();
        const QPoint at = form->ListBox1->visualItemRect(row).center();
        // The event a hover would bring, sent to the viewport at the row's centre, where the list
        // handles item tooltips.
        QHelpEvent hover(QEvent::ToolTip, at, viewport->mapToGlobal(at));
        QApplication::sendEvent(viewport, &hover);

        const QLabel *tip = ShownToolTip();
        QVERIFY(tip);
        const QStringList lines = tip->text().split(u'\n');
        QCOMPARE(lines.first(), QStringLiteral("Not rewritten: the tool refused this file."));
        // At least three lines means the meaning plus the tool's line broken at least once.
        QVERIFY2(lines.size() >= 3, qPrintable(tip->text()));
        // Broken at blanks only: nothing of the tool's words is lost.
        QCOMPARE(lines.mid(1).join(u' '), QString::fromUtf8(ToolLine));
        // Over the list, within the window.
        const QRect list(form->ListBox1->mapToGlobal(QPoint(0, 0)), form->ListBox1->size());
        // The tip's left and right edges must lie within the list's span on screen.
        QVERIFY2(tip->x() >= list.left() && tip->geometry().right() <= list.right(),
                 qPrintable(QStringLiteral("tooltip from %1 to %2, list from %3 to %4")
                                .arg(tip->x()).arg(tip->geometry().right()).arg(list.left()).arg(list.right())));
        const QFontMetrics metrics(tip->font());
        // Every line, measured in the tip's own font, must be narrower than the window.
        for (const QString &line : lines)
            QVERIFY2(metrics.horizontalAdvance(line) < form->width(), qPrintable(line));
    }

    void rowCopiedAsOneLine_data()
    {
        // RowLine joins path, mark and reason with tabs. Inside a field, tab, line break and
        // backslash become \t, \n and \\, and bytes that are not valid UTF-8 become \x with two
        // upper-case hex digits.
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QString>("mark");
        QTest::addColumn<QByteArray>("reason");
        QTest::addColumn<QString>("line");

        QTest::newRow("plain") << QByteArray("/v/a b.mp4") << "refused" << QByteArray("mp4box: no")
                               << "/v/a b.mp4\trefused\tmp4box: no";
        // An empty mark and a null reason still give both tabs, so every line has three fields.
        QTest::newRow("no result yet") << QByteArray("/v/a.mp4") << "" << QByteArray() << "/v/a.mp4\t\t";
        QTest::newRow("tab, line break, backslash")
            << QByteArray("/v/a\tb\nc\\d.mp4") << "refused" << QByteArray("mp4box: /v/a\tb c\\d.mp4: no")
            << "/v/a\\tb\\nc\\\\d.mp4\trefused\tmp4box: /v/a\\tb c\\\\d.mp4: no";
        // The backslash is doubled, so a path with a backslash and a t reads \\t and cannot be
        // taken for an escaped tab.
        QTest::newRow("a backslash before a t") << QByteArray("/v/\\t.mp4") << "rewritten" << QByteArray()
                                                << "/v/\\\\t.mp4\trewritten\t";
        QTest::newRow("UTF-8 kept") << QByteArray("/v/Ærø på tur.mp4") << "working 37%" << QByteArray()
                                    << QStringLiteral("/v/Ærø på tur.mp4\tworking 37%\t");
        // e9 ff is not UTF-8, nor is a lone c3, so each byte is escaped.
        QTest::newRow("not UTF-8") << QByteArray("/v/caf\xe9\xff.mp4") << "not run" << QByteArray("\xc3")
                                   << "/v/caf\\xE9\\xFF.mp4\tnot run\t\\xC3";
        // The overlong c0 af and the encoded surrogate ed a0 80 count as invalid UTF-8 and are
        // escaped byte by byte.
        QTest::newRow("overlong and surrogate") << QByteArray("/v/\xc0\xaf\xed\xa0\x80") << "" << QByteArray()
                                                << "/v/\\xC0\\xAF\\xED\\xA0\\x80\t\t";
    }
    void rowCopiedAsOneLine()
    {
        QFETCH(QByteArray, path);
        QFETCH(QString, mark);
        QFETCH(QByteArray, reason);
        QFETCH(QString, line);
        QCOMPARE(RowLine(path, mark, reason), line);
    }

    // Ctrl+C on the list copies as the menu's "Copy" does, not the bare text.
    void ctrlCCopiesTheRow()
    {
        // The path is kept as bytes under Qt::UserRole. The copied line takes it from there, not
        // from the text the row shows.
        row->setData(Qt::UserRole, QByteArray("/v/a\tb.mp4"));
        ShowOnRow(*row, {FileState::Refused, -1, "mp4box: no"}, false);
        form->show();
        form->activateWindow();
        // Key events reach the list only once the window is active.
        QVERIFY(QTest::qWaitForWindowActive(form));
        form->ListBox1->setFocus();
        // Only a selected row is copied, not the current one alone.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        // NoUpdate makes the row current without selecting it, so this Ctrl+C must leave the
        // clipboard as it was.
        form->ListBox1->setCurrentItem(row, QItemSelectionModel::NoUpdate);
        QTest::keyClick(form->ListBox1, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
        // Now the row is selected too, and its line replaces "before".
        form->ListBox1->setCurrentItem(row);
        QTest::keyClick(form->ListBox1, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("/v/a\\tb.mp4\trefused\tmp4box: no"));
    }

    void fileUri_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("uri");

        // FileUri keeps slashes and percent-encodes the URI's own characters, e.g. a space as %20
        // and % as %25.
        QTest::newRow("plain") << QByteArray("/home/ann/a.mp4") << QByteArray("file:///home/ann/a.mp4");
        QTest::newRow("the URI's own characters") << QByteArray("/v/50% #1?x=y;z.mp4")
                                                  << QByteArray("file:///v/50%25%20%231%3Fx%3Dy%3Bz.mp4");
        // Non-ASCII characters are encoded byte by byte from their UTF-8 form.
        QTest::newRow("UTF-8") << QByteArray("/v/på.mp4") << QByteArray("file:///v/p%C3%A5.mp4");
        // A byte that is not UTF-8 is encoded as it stands, so the URI still names the same file.
        QTest::newRow("not UTF-8") << QByteArray("/v/caf\xe9.mp4") << QByteArray("file:///v/caf%E9.mp4");
    }
    void fileUri()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, uri);
        QCOMPARE(FileUri(path), uri);
    }

private:
    static const QLabel *ShownToolTip()
    {
        for (const QWidget *widget : QApplication::topLevelWidgets()) {
            // Qt's tooltip label carries this object name; only a visible one counts, and
            // qobject_cast gives null for anything that is not a QLabel.
            if (widget->objectName() == QLatin1String("qtooltip_label") && widget->isVisible())
                return qobject_cast<const QLabel *>(widget);
        }
        return nullptr;
    }

    TForm1 *form = nullptr;
    // The list's only row, set in init.
    QListWidgetItem *row = nullptr;
};

QUENLOW_TEST_MAIN(TestRows)
#include "tst_rows.moc"
