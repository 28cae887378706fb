// The Windows resources in res/: compiled with the cross resource compiler and
// read back, they carry the version information, the manifest and the icon a
// Windows build needs. The window icon is the same picture.

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

namespace {

// RES_DIR comes from the build; every source file the tests read is in this folder.
const QString ResDir = QStringLiteral(RES_DIR);
// The language every resource must carry. It is 0x406, the same number the Translation value in
// the version block names.
constexpr quint16 Danish = 1030;

// Gives an empty array when the file cannot be opened, so a missing file shows up as a failed
// comparison.
QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Reads a little-endian integer at a byte offset without a bounds check; callers must keep offset
// plus sizeof(T) inside the array.
template <typename T>
T Read(const QByteArray &bytes, qsizetype offset)
{
    return qFromLittleEndian<T>(bytes.constData() + offset);
}

struct Resource
{
    QString type, name;
    quint16 language;
    QByteArray data;
};

// A name or type in a .res header: 0xFFFF and a number, or a NUL-ended UTF-16 name.
QString ReadId(const QByteArray &bytes, qsizetype &offset)
{
    // An ordinal takes four bytes, the 0xFFFF marker and the number. The number is read at offset
    // - 2 once offset has moved past both.
    if (Read<quint16>(bytes, offset) == 0xFFFF) {
        offset += 4;
        return QString::number(Read<quint16>(bytes, offset - 2));
    }
    QString name;
    // A name is read one UTF-16 unit at a time until the zero terminator, which the next line
    // steps over.
    for (quint16 unit; (unit = Read<quint16>(bytes, offset)) != 0; offset += 2)
        name.append(QChar(unit));
    offset += 2;
    return name;
}

// The entries of a 32-bit .res file: each a header and its data, both padded to
// four bytes; the first entry is an empty marker.
QList<Resource> ReadRes(const QByteArray &bytes)
{
    QList<Resource> resources;
    qsizetype offset = 0;
    // Stops once fewer than the eight bytes of the two size fields remain.
    while (offset + 8 <= bytes.size()) {
        const quint32 dataSize = Read<quint32>(bytes, offset);
        const quint32 headerSize = Read<quint32>(bytes, offset + 4);
        qsizetype field = offset + 8;
        Resource resource;
        resource.type = ReadId(bytes, field);
        resource.name = ReadId(bytes, field);
        // The header goes on at a four-byte boundary after the name, e.g. field 45 rounds to 48.
        // The language is the 16-bit field 6 bytes on, after the 32-bit data version and the
        // 16-bit memory flags.
        field = (field + 3) & ~qsizetype(3);
        resource.language = Read<quint16>(bytes, field + 6);
        // The data starts right after the header, whose size already counts its padding.
        resource.data = bytes.mid(offset + headerSize, dataSize);
        // Entries without data, such as the leading marker, are dropped.
        if (dataSize)
            resources.append(resource);
        // The next entry starts on the next four-byte boundary, e.g. offset 32 with a 32-byte
        // header and 1002 data bytes gives 1066, rounded up to 1068.
        offset = (offset + headerSize + dataSize + 3) & ~qsizetype(3);
    }
    return resources;
}

// Returns the first entry matching both type and name, or null. The pointer leads into the list
// and holds only while the list is unchanged.
const Resource *Find(const QList<Resource> &resources, const QString &type, const QString &name)
{
    for (const Resource &resource : resources)
        if (resource.type == type && resource.name == name)
            return &resource;
    return nullptr;
}

QString Run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    // Success is a normal exit with code 0 within two minutes. A program that cannot start also
    // fails waitForFinished and so is reported here.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        return program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAllStandardError());
    // An empty string means success, which callers test with isEmpty.
    return {};
}

// The picture an .ico holds: colour bits where the mask is clear, transparent
// where it is set.
QImage IcoPicture(const QByteArray &ico)
{
    // The first directory entry's 32-bit image offset sits at byte 18 (6 header bytes plus 12 into
    // the entry). The image's first field, its header size, leads on to the colour bits.
    const qsizetype image = Read<quint32>(ico, 18);
    const qsizetype colours = image + Read<quint32>(ico, image);
    // The colour bits are 32 rows of 32 four-byte pixels; the one-bit mask follows, with 4 bytes
    // per row.
    const qsizetype mask = colours + 32 * 32 * 4;
    QImage picture(32, 32, QImage::Format_ARGB32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // Bitmap rows are stored bottom up, so picture row 0 is stored row 31.
            const int row = 31 - y;
            // A byte's leftmost pixel is its highest bit, e.g. x = 10 is byte 1, bit 0x20.
            const bool transparent = quint8(ico[mask + row * 4 + x / 8]) & (0x80 >> (x % 8));
            const quint32 bgra = Read<quint32>(ico, colours + (row * 32 + x) * 4);
            // The stored alpha bytes are zero, as icoFile checks, so opaque pixels are given alpha
            // 255. Read little-endian, the blue, green, red, alpha bytes already form the ARGB
            // value QImage expects.
            picture.setPixel(x, y, transparent ? 0 : (bgra | 0xFF000000u));
        }
    return picture;
}

// Compared byte for byte with the manifest resource, CRLF line ends included.
const char ExpectedManifest[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\r\n"
    "  <dependency>\r\n"
    "    <dependentAssembly>\r\n"
    "      <assemblyIdentity type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\" "
    "processorArchitecture=\"X86\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"/>\r\n"
    "    </dependentAssembly>\r\n"
    "  </dependency>\r\n"
    "  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v2\">\r\n"
    "    <security>\r\n"
    "      <requestedPrivileges>\r\n"
    "        <requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/>\r\n"
    "      </requestedPrivileges>\r\n"
    "    </security>\r\n"
    "  </trustInfo>\r\n"
    "</assembly>\r\n";

// The version block as windres writes it back out; it leaves out the fields
// that are zero (flags, subtype, date).
const char ExpectedVersionInfo[] = R"(1 VERSIONINFO
 FILEVERSION 1, 0, 0, 0
 PRODUCTVERSION 1, 0, 0, 0
 FILEFLAGSMASK 0x3f
 FILEOS 0x4
 FILETYPE 0x1
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040604E4"
    BEGIN
      VALUE "CompanyName", "Orvantis"
      VALUE "FileDescription", ""
      VALUE "FileVersion", "1.0.0.0"
      VALUE "InternalName", ""
      VALUE "LegalCopyright", ""
      VALUE "LegalTrademarks", ""
      VALUE "OriginalFilename", ""
      VALUE "ProductName", "Quenlow"
      VALUE "ProductVersion", "1.0.0.0"
      VALUE "Comments", ""
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x406, 1252
  END
END
)";

} // namespace

class TestResources : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // scratch holds the compiled .res, the rc text made back from it, and the generator's
        // output.
        QVERIFY(scratch.isValid());
        // The rc file holds no includes; the host's C preprocessor does.
        const QString compiled = scratch.filePath(QStringLiteral("quenlow.res"));
        // -xc makes cpp treat the .rc file as C source whatever its extension.
        const QString error = Run(QStringLiteral("i686-w64-mingw32-windres"),
                                  {QStringLiteral("--preprocessor=cpp"), QStringLiteral("--preprocessor-arg=-xc"),
                                   QStringLiteral("-I") + ResDir, QStringLiteral("-i"), ResDir + "/quenlow.rc",
                                   QStringLiteral("-o"), compiled});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        res = ReadRes(ReadFile(compiled));

        const QString decompiled = scratch.filePath(QStringLiteral("decompiled.rc"));
        // Turning the .res back into rc text shows what was actually stored;
        // versionStringsAndTranslation searches this text.
        const QString error2 =
            Run(QStringLiteral("i686-w64-mingw32-windres"), {QStringLiteral("-i"), compiled, QStringLiteral("-o"), decompiled});
        QVERIFY2(error2.isEmpty(), qPrintable(error2));
        rcText = QString::fromLatin1(ReadFile(decompiled));
    }

    void versionStringsAndTranslation()
    {
        // On failure the last 1500 characters of the text are printed.
        QVERIFY2(rcText.contains(QLatin1String(ExpectedVersionInfo)), qPrintable(rcText.right(1500)));
    }

    void versionFixedPart()
    {
        // Type 16 is the numeric resource type of version information, and 1 is its ordinal name.
        const Resource *version = Find(res, QStringLiteral("16"), QStringLiteral("1"));
        QVERIFY(version);
        QCOMPARE(version->language, Danish);
        // The bytes bd 04 ef fe read as a little-endian 32-bit value give 0xFEEF04BD, the first
        // expected field. The fixed part follows the block's own header, hence fixed > 0.
        const qsizetype fixed = version->data.indexOf(QByteArray::fromHex("bd04effe"));
        QVERIFY(fixed > 0);
        // After the signature and the structure version, each version pair is 0x00010000 and 0,
        // i.e. major 1 in the high half and the rest 0, matching FILEVERSION 1, 0, 0, 0. 0x3F, 4
        // and 1 match FILEFLAGSMASK, FILEOS and FILETYPE.
        const QList<quint32> expected = {0xFEEF04BD, 0x00010000, 0x00010000, 0, 0x00010000, 0, 0x3F, 0, 4, 1, 0, 0, 0};
        for (int field = 0; field < expected.size(); ++field)
            QCOMPARE(Read<quint32>(version->data, fixed + field * 4), expected[field]);
    }

    void manifest()
    {
        // Type 24 holds manifests.
        const Resource *manifest = Find(res, QStringLiteral("24"), QStringLiteral("1"));
        QVERIFY(manifest);
        QCOMPARE(manifest->language, Danish);
        QCOMPARE(manifest->data, QByteArray(ExpectedManifest));
    }

    void mainIcon()
    {
        // Type 14 is an icon group, named by a string rather than an ordinal.
        const Resource *group = Find(res, QStringLiteral("14"), QStringLiteral("MAINICON"));
        QVERIFY(group);
        QCOMPARE(Read<quint16>(group->data, 4), quint16(1)); // one image
        // The width and height bytes of the group's only entry follow its six-byte header.
        QCOMPARE(quint8(group->data[6]), quint8(32));
        QCOMPARE(quint8(group->data[7]), quint8(32));
        QCOMPARE(Read<quint16>(group->data, 12), quint16(32)); // bits per pixel
    }

    void icoFile()
    {
        const QByteArray ico = ReadFile(ResDir + "/quenlow.ico");
        // A six-byte directory, one 16-byte entry, a 40-byte bitmap header, 32×32 four-byte pixels
        // and 32 mask rows of 4 bytes: 4286 bytes in all.
        constexpr qsizetype header = 6 + 16, info = 40, colours = 32 * 32 * 4, mask = 32 * 4;
        QCOMPARE(ico.size(), header + info + colours + mask);
        QCOMPARE(Read<quint16>(ico, 4), quint16(1));
        QCOMPARE(Read<qint32>(ico, header + 4), 32);
        QCOMPARE(Read<qint32>(ico, header + 8), 64); // colour bits and mask
        QCOMPARE(Read<quint16>(ico, header + 14), quint16(32));
        QCOMPARE(Read<quint32>(ico, header + 16), 0u); // uncompressed
        // Every fourth colour byte is alpha, and all of them must be zero, so the mask alone
        // decides transparency.
        for (qsizetype alpha = header + info + 3; alpha < header + info + colours; alpha += 4)
            QCOMPARE(ico[alpha], '\0');
        // The mask alone gives the outline: some pixels transparent, most not.
        const QImage picture = IcoPicture(ico);
        QCOMPARE(qAlpha(picture.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(picture.pixel(16, 16)), 255);
    }

    void windowIconIsTheSamePicture()
    {
        // Converted so that both images are ARGB32 when compared.
        const QImage png = QImage(ResDir + "/quenlow.png").convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(png, IcoPicture(ReadFile(ResDir + "/quenlow.ico")));
    }

    void generatorReproducesTheFiles()
    {
        const QString error = Run(QStringLiteral(MAKE_ICON), {scratch.path()});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // The .ico must match byte for byte, the .png only as a decoded image.
        QCOMPARE(ReadFile(scratch.filePath(QStringLiteral("quenlow.ico"))), ReadFile(ResDir + "/quenlow.ico"));
        QCOMPARE(QImage(scratch.filePath(QStringLiteral("quenlow.png"))), QImage(ResDir + "/quenlow.png"));
    }

private:
    // Removed, with everything in it, when the test object is destroyed.
    QTemporaryDir scratch;
    QList<Resource> res;
    QString rcText;
};

QTEST_GUILESS_MAIN(TestResources)
#include "tst_resources.moc"
