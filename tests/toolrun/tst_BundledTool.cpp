// The program's own tool image (the mp4box from tool/, or MP4BOX_IMAGE),
// written out as the tool file.

#include "toolrun/ToolFile.h"

#include <QFile>
#include <QProcess>
#include <QTest>

class BundledToolTest : public QObject
{
    Q_OBJECT

    const QString toolFile = QFile::decodeName(ToolFilePath());

private slots:
    // Removes the tool file after each test function, so the next run starts without one.
    void cleanup() { QFile::remove(toolFile); }

    void deployedToolIsTheImageAndRuns()
    {
        QFile image(QStringLiteral(BUNDLED_IMAGE_PATH));
        QVERIFY(image.open(QIODevice::ReadOnly));
        // Deploy writes the image out as the tool file; the byte comparison below shows it is an
        // exact copy.
        DeployedTool().Deploy();
        QFile deployed(toolFile);
        QVERIFY(deployed.open(QIODevice::ReadOnly));
        QCOMPARE(deployed.readAll(), image.readAll());
        // The owner's execute bit is needed for starting the tool below to work.
        QVERIFY(deployed.permissions().testFlag(QFileDevice::ExeOwner));

        QProcess tool;
        tool.start(toolFile, {"-h"});
        // "-h" only needs the tool to start and end; NormalExit means no signal ended it, and the
        // exit code is not checked.
        QVERIFY(tool.waitForFinished(60000));
        QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    }
};

QTEST_GUILESS_MAIN(BundledToolTest)
#include "tst_BundledTool.moc"
