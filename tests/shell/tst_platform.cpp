// Which platform the program asks Qt for, from the environment and the command
// line, and that the request leaves the environment again.
#include "Platform.h"

#include <QByteArrayList>
#include <QTest>

#include <vector>

namespace {
// The variables the test rewrites. initTestCase saves their values into saved_ in this order, and
// cleanupTestCase restores them by the same index, so the two must stay in step.
const char *const Variables[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};

// The variable's value, or a null array when it is not set.
QByteArray Value(const char *name)
{
    // Keeps unset apart from set-but-empty. An unset variable gives a null array, while DISPLAY=""
    // gives an empty, non-null one, which the "empty DISPLAY" row depends on.
    return qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray();
}

// The reverse of Value: a null array unsets the variable, and any other value, even an empty one,
// is written as it is, so a saved state is put back exactly.
void Set(const char *name, const QByteArray &value)
{
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, value);
}
} // namespace

class PlatformTest : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives the two display variables and QT_QPA_PLATFORM before the call (null for
    // unset), the options after the program name, the QT_QPA_PLATFORM expected right after
    // PreferXwayland, and the value expected once ForgetPlatformRequest has run.
    void asksForXcbWhereNobodyChose_data()
    {
        QTest::addColumn<QByteArray>("display");
        QTest::addColumn<QByteArray>("waylandDisplay");
        QTest::addColumn<QByteArray>("chosen");
        QTest::addColumn<QByteArrayList>("arguments");
        QTest::addColumn<QByteArray>("asked");
        QTest::addColumn<QByteArray>("afterwards");

        const QByteArray unset;
        // Qt takes the entries in order, so xcb is tried first and wayland is the fallback.
        const QByteArray xcb = "xcb;wayland";
        QTest::newRow("X11 desktop") << QByteArray(":0") << unset << unset << QByteArrayList{} << xcb << unset;
        QTest::newRow("Wayland desktop with Xwayland")
            << QByteArray(":0") << QByteArray("wayland-0") << unset << QByteArrayList{} << xcb << unset;
        QTest::newRow("Wayland desktop without Xwayland")
            << unset << QByteArray("wayland-0") << unset << QByteArrayList{} << unset << unset;
        QTest::newRow("empty DISPLAY") << QByteArray("") << QByteArray("wayland-0") << unset << QByteArrayList{}
                                       << unset << unset;
        QTest::newRow("QT_QPA_PLATFORM chosen") << QByteArray(":0") << QByteArray("wayland-0")
                                                << QByteArray("wayland") << QByteArrayList{} << QByteArray("wayland")
                                                << QByteArray("wayland");
        // Qt takes an empty variable for none.
        QTest::newRow("QT_QPA_PLATFORM empty")
            << QByteArray(":0") << QByteArray("wayland-0") << QByteArray("") << QByteArrayList{} << xcb << unset;
        // An explicit -platform or --platform on the command line means no request is made at all.
        QTest::newRow("-platform") << QByteArray(":0") << QByteArray("wayland-0") << unset
                                   << QByteArrayList{"-platform", "wayland"} << unset << unset;
        QTest::newRow("--platform") << QByteArray(":0") << QByteArray("wayland-0") << unset
                                    << QByteArrayList{"--platform", "wayland"} << unset << unset;
        // -platformtheme is not -platform, and "wayland" here is only a stray argument, so xcb is
        // still asked for.
        QTest::newRow("another option") << QByteArray(":0") << QByteArray("wayland-0") << unset
                                        << QByteArrayList{"-platformtheme", "gtk3", "wayland"} << xcb << unset;
    }

    void asksForXcbWhereNobodyChose()
    {
        QFETCH(QByteArray, display);
        QFETCH(QByteArray, waylandDisplay);
        QFETCH(QByteArray, chosen);
        QFETCH(QByteArrayList, arguments);
        QFETCH(QByteArray, asked);
        QFETCH(QByteArray, afterwards);

        Set("DISPLAY", display);
        Set("WAYLAND_DISPLAY", waylandDisplay);
        Set("QT_QPA_PLATFORM", chosen);
        // argv[0] is the program name, so the data rows hold only the options.
        arguments.prepend("quenlow");
        std::vector<char *> argv;
        // The pointers lead into the list's own arrays, which stay untouched until the call. The
        // trailing nullptr keeps the argv[argc] convention without being counted in argc.
        for (QByteArray &argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);

        PreferXwayland(int(arguments.size()), argv.data());
        QCOMPARE(Value("QT_QPA_PLATFORM"), asked);
        // Only a request that PreferXwayland made itself is taken back; in the "QT_QPA_PLATFORM
        // chosen" row the user's value survives.
        ForgetPlatformRequest();
        QCOMPARE(Value("QT_QPA_PLATFORM"), afterwards);
        // Neither call may touch the display variables.
        QCOMPARE(Value("DISPLAY"), display);
        QCOMPARE(Value("WAYLAND_DISPLAY"), waylandDisplay);
    }

    void initTestCase()
    {
        for (const char *name : Variables)
            saved_.append(Value(name));
    }

    void cleanupTestCase()
    {
        for (int i = 0; i < int(std::size(Variables)); ++i)
            Set(Variables[i], saved_[i]);
    }

private:
    QByteArrayList saved_;
};

QTEST_APPLESS_MAIN(PlatformTest)
#include "tst_platform.moc"
