// Draws the program's icon and writes it twice: quenlow.ico for the Windows
// resource (32 x 32, 32 bits per pixel, every alpha byte zero, outline in a
// 1-bit mask) and quenlow.png for the desktop file.
//
//   make_icon <output folder>

#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QtEndian>

#include <cstdio>

namespace {

constexpr int Side = 32;

// Inside the rounded square that forms the outline.
bool Inside(int x, int y)
{
    constexpr int first = 1, last = Side - 2, radius = 6;
    if (x < first || x > last || y < first || y > last)
        return false;
    const int cx = qBound(first + radius, x, last - radius);
    const int cy = qBound(first + radius, y, last - radius);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

bool OnBorder(int x, int y)
{
    return Inside(x, y) && !(Inside(x - 1, y) && Inside(x + 1, y) && Inside(x, y - 1) && Inside(x, y + 1));
}

// The play triangle, pointing right, between x 11 and 24.
bool InTriangle(int x, int y)
{
    if (x < 11 || x > 24)
        return false;
    const int halfHeight = (24 - x) * 8 / 13;
    return y >= 15 - halfHeight && y <= 16 + halfHeight;
}

// Film holes along the top and bottom edges.
bool InHole(int x, int y)
{
    return (y == 4 || y == 5 || y == 26 || y == 27) && x >= 5 && x <= 26 && (x - 5) % 4 < 2;
}

QColor PixelColour(int x, int y)
{
    if (!Inside(x, y))
        return QColor(0, 0, 0, 0);
    if (OnBorder(x, y))
        return QColor(0x12, 0x3a, 0x70);
    if (InTriangle(x, y))
        return QColor(0xff, 0xff, 0xff);
    if (InHole(x, y))
        return QColor(0xd8, 0xe6, 0xf6);
    // Lighter at the top, darker at the bottom.
    return QColor(0x3a - y, 0x88 - y * 2, 0xe0 - y * 2);
}

QImage Draw()
{
    QImage image(Side, Side, QImage::Format_ARGB32);
    for (int y = 0; y < Side; ++y)
        for (int x = 0; x < Side; ++x)
            image.setPixelColor(x, y, PixelColour(x, y));
    return image;
}

template <typename T>
void Append(QByteArray &bytes, T value)
{
    const T little = qToLittleEndian(value);
    bytes.append(reinterpret_cast<const char *>(&little), sizeof little);
}

// One image: colour bits bottom-up in BGRA with alpha 0, then the AND mask
// (1 = transparent), rows padded to four bytes.
QByteArray IcoBytes(const QImage &image)
{
    constexpr quint32 headerSize = 40, colourSize = Side * Side * 4, maskSize = Side * 4;
    constexpr quint32 imageSize = headerSize + colourSize + maskSize;

    QByteArray bytes;
    Append<quint16>(bytes, 0); // reserved
    Append<quint16>(bytes, 1); // icon
    Append<quint16>(bytes, 1); // one image
    bytes.append(char(Side)).append(char(Side)).append(char(0)).append(char(0));
    Append<quint16>(bytes, 1);  // planes
    Append<quint16>(bytes, 32); // bits per pixel
    Append<quint32>(bytes, imageSize);
    Append<quint32>(bytes, 6 + 16);

    Append<quint32>(bytes, headerSize);
    Append<qint32>(bytes, Side);
    Append<qint32>(bytes, Side * 2); // colour bits and mask together
    Append<quint16>(bytes, 1);
    Append<quint16>(bytes, 32);
    Append<quint32>(bytes, 0); // uncompressed
    Append<quint32>(bytes, colourSize + maskSize);
    for (int unused = 0; unused < 4; ++unused)
        Append<quint32>(bytes, 0);

    for (int y = Side - 1; y >= 0; --y)
        for (int x = 0; x < Side; ++x) {
            const QColor colour = image.pixelColor(x, y);
            bytes.append(char(colour.blue())).append(char(colour.green())).append(char(colour.red())).append(char(0));
        }
    for (int y = Side - 1; y >= 0; --y)
        for (int byte = 0; byte < 4; ++byte) {
            quint8 bits = 0;
            for (int bit = 0; bit < 8; ++bit)
                if (image.pixelColor(byte * 8 + bit, y).alpha() == 0)
                    bits |= quint8(0x80 >> bit);
            bytes.append(char(bits));
        }
    return bytes;
}

bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: make_icon <output folder>\n", stderr);
        return 2;
    }
    const QDir folder(QFile::decodeName(argv[1]));
    const QImage image = Draw();
    if (!WriteFile(folder.filePath(QStringLiteral("quenlow.ico")), IcoBytes(image))
        || !image.save(folder.filePath(QStringLiteral("quenlow.png")))) {
        std::fprintf(stderr, "make_icon: cannot write into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
