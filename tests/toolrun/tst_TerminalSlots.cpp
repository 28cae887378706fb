// The cascade of terminal places: each launch takes the lowest free slot,
// keeps it until it gives it back, and every place leaves a terminal's title
// bar and first line inside the area, however many slots are taken.

#include "toolrun/TerminalSlots.h"

#include <QSet>
#include <QTest>

#include <list>
#include <optional>

namespace {

constexpr int Step = TerminalSlots::Step;

// So large that no slot of a case wraps: slot k is k steps down and right.
const QRect Unwrapped(0, 0, 4000, 4000);

// The index of the slot that `slot` holds, read back from its place.
int IndexOf(const TerminalSlots::Slot &slot)
{
    const std::optional<QPoint> place = slot.Place();
    return place ? place->x() / Step : -1;
}

} // namespace

class TerminalSlotsTest : public QObject
{
    Q_OBJECT

private slots:
    // A step: "+" takes a slot, "-N" gives back the one that the N-th "+"
    // (from 0) took. `taken` lists the slot each "+" got.
    void lowestFreeSlot_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<int>>("taken");
        QTest::newRow("one after another") << QStringList{"+", "+", "+"} << QList<int>{0, 1, 2};
        QTest::newRow("a slot given back is taken again")
            << QStringList{"+", "+", "+", "-1", "+"} << QList<int>{0, 1, 2, 1};
        QTest::newRow("the lowest of the free ones first")
            << QStringList{"+", "+", "+", "+", "-2", "-0", "+", "+", "+"} << QList<int>{0, 1, 2, 3, 0, 2, 4};
        QTest::newRow("a held slot is kept while others come and go")
            << QStringList{"+", "+", "-1", "+", "-2", "+", "+"} << QList<int>{0, 1, 1, 1, 2};
        QTest::newRow("all given back: from the top again")
            << QStringList{"+", "+", "-0", "-1", "+"} << QList<int>{0, 1, 0};
    }
    void lowestFreeSlot()
    {
        QFETCH(QStringList, steps);
        QFETCH(QList<int>, taken);
        TerminalSlots cascade;
        cascade.SetArea(Unwrapped);
        std::list<TerminalSlots::Slot> held; // in the order taken
        QList<TerminalSlots::Slot *> byTake;
        QList<int> got;
        for (const QString &step : steps) {
            if (step == "+") {
                byTake.append(&held.emplace_back(cascade.Take()));
                got.append(IndexOf(*byTake.last()));
            } else {
                *byTake.at(step.mid(1).toInt()) = {};
            }
        }
        QCOMPARE(got, taken);
    }

    // A launch takes its slot over from the start code: the slot stays taken.
    void aMovedSlotStaysTaken()
    {
        TerminalSlots cascade;
        cascade.SetArea(Unwrapped);
        TerminalSlots::Slot kept;
        {
            TerminalSlots::Slot taken = cascade.Take();
            kept = std::move(taken);
        }
        QCOMPARE(IndexOf(kept), 0);
        QCOMPARE(IndexOf(cascade.Take()), 1);
    }

    void wrapsWithinTheArea_data()
    {
        QTest::addColumn<QRect>("area");
        QTest::addColumn<int>("index");
        QTest::addColumn<QPoint>("place");
        // 27 steps fit across (640 px stay shown), 39 down (96 px stay shown).
        const QRect screen(0, 0, 1280, 1024);
        QTest::newRow("first") << screen << 0 << QPoint(0, 0);
        QTest::newRow("last before either side wraps") << screen << 26 << QPoint(26 * Step, 26 * Step);
        QTest::newRow("across wraps first") << screen << 27 << QPoint(0, 27 * Step);
        QTest::newRow("lowest place down") << screen << 38 << QPoint(11 * Step, 38 * Step);
        QTest::newRow("down wraps") << screen << 39 << QPoint(12 * Step, 0);
        // A panel above and left: the free part starts lower and further right.
        const QRect belowPanel(100, 30, 800, 600); // 7 across, 22 down
        QTest::newRow("the area's corner") << belowPanel << 0 << QPoint(100, 30);
        QTest::newRow("wraps across in a narrow area") << belowPanel << 7 << QPoint(100, 30 + 7 * Step);
        QTest::newRow("wraps down in a low area") << belowPanel << 22 << QPoint(100 + 1 * Step, 30);
        const QRect tiny(10, 20, 300, 80);
        QTest::newRow("no room for a step: all at the corner") << tiny << 5 << QPoint(10, 20);
    }
    void wrapsWithinTheArea()
    {
        QFETCH(QRect, area);
        QFETCH(int, index);
        QFETCH(QPoint, place);
        TerminalSlots cascade;
        cascade.SetArea(area);
        std::list<TerminalSlots::Slot> held;
        for (int taken = 0; taken <= index; ++taken)
            held.push_back(cascade.Take());
        QCOMPARE(held.back().Place(), std::optional<QPoint>(place));
    }

    // Every place of many slots leaves what must be shown inside the area,
    // and the places stay apart far beyond what fits along one side.
    void everyPlaceKeepsTitleAndFirstLineShown_data()
    {
        QTest::addColumn<QRect>("area");
        QTest::newRow("1280x1024") << QRect(0, 0, 1280, 1024);
        QTest::newRow("1024x768") << QRect(0, 0, 1024, 768);
        QTest::newRow("below a panel, beside another") << QRect(48, 27, 1872, 1053);
    }
    void everyPlaceKeepsTitleAndFirstLineShown()
    {
        QFETCH(QRect, area);
        TerminalSlots cascade;
        cascade.SetArea(area);
        std::list<TerminalSlots::Slot> held;
        QSet<QPoint> places;
        constexpr int Many = 200;
        for (int index = 0; index < Many; ++index) {
            const std::optional<QPoint> place = held.emplace_back(cascade.Take()).Place();
            QVERIFY(place);
            const QRect shown(*place, QSize(TerminalSlots::ShownWidth, TerminalSlots::ShownHeight));
            QVERIFY2(area.contains(shown), qPrintable(QString("slot %1 at %2,%3").arg(index).arg(place->x()).arg(place->y())));
            places.insert(*place);
        }
        QCOMPARE(places.size(), Many);
    }

    // Without an area the terminals place themselves; slots are still kept.
    void noAreaNoPlace()
    {
        TerminalSlots cascade;
        TerminalSlots::Slot first = cascade.Take();
        QCOMPARE(first.Place(), std::nullopt);
        cascade.SetArea(Unwrapped);
        QCOMPARE(IndexOf(first), 0);
        QCOMPARE(IndexOf(cascade.Take()), 1);
    }
};

QTEST_GUILESS_MAIN(TerminalSlotsTest)
#include "tst_TerminalSlots.moc"
