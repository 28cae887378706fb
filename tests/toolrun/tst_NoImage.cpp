// A program built without any tool image.

#include "shell/Exception.h"
#include "toolrun/ToolFile.h"

#include <QFile>
#include <QTest>

#include <sys/stat.h>

class NoImageTest : public QObject
{
    Q_OBJECT

    const QString toolFile = QFile::decodeName(ToolFilePath());

private slots:
    // Removes the tool file after each data row, so every row starts without one.
    void cleanup() { QFile::remove(toolFile); }

    // The resource is opened before the tool file is touched.
    void missingResourceLeavesTheToolFileAlone_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::newRow("no tool file") << QByteArray();
        QTest::newRow("tool file from before") << QByteArray("earlier tool");
    }

    void missingResourceLeavesTheToolFileAlone()
    {
        QFETCH(QByteArray, before);
        // An empty `before` means no tool file exists before Deploy; otherwise one is written
        // holding those bytes.
        if (!before.isEmpty()) {
            QFile file(toolFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(before);
        }
        try {
            // Deploy must throw, since this build has no image; reaching QFAIL means it returned
            // normally.
            DeployedTool().Deploy();
            QFAIL("deployed without an image");
        } catch (const Exception &error) {
            QCOMPARE(error.Message(), QStringLiteral("Resource mp4box not found"));
        }
        QFile file(toolFile);
        // The file exists only when the row made one, so the failed Deploy created nothing.
        QCOMPARE(file.exists(), !before.isEmpty());
        // Open fails when there is no file, so the byte check runs only for the row with an
        // earlier tool file, showing it was not truncated or replaced.
        if (file.open(QIODevice::ReadOnly))
            QCOMPARE(file.readAll(), before);
    }
};

QTEST_GUILESS_MAIN(NoImageTest)
#include "tst_NoImage.moc"
