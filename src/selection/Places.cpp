#include "Places.h"

#include "UserFolders.h"

#include <QFile>
#include <QObject>

#include <algorithm>

namespace {

// In the order xdg-user-dirs writes them.
constexpr const char *StandardFolderNames[] = {"DESKTOP", "DOWNLOAD", "TEMPLATES", "PUBLICSHARE",
                                               "DOCUMENTS", "MUSIC", "PICTURES", "VIDEOS"};

// A value of user-dirs.dirs, a shell word in double quotes: "$HOME/Videos" or
// "/abs/path", with \ before ", \, $ and `. Empty when it is neither.
QByteArray StandardFolderValue(QByteArrayView quoted)
{
    if (quoted.size() < 2 || !quoted.startsWith('"') || !quoted.endsWith('"'))
        return {};
    const QByteArrayView inner = quoted.sliced(1, quoted.size() - 2);
    QByteArray value;
    for (qsizetype i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size())
            ++i;
        value += inner[i];
    }
    if (value.startsWith("$HOME/") || value == "$HOME")
        return HomeFolder() + value.mid(5);
    return value.startsWith('/') ? value : QByteArray();
}

// The value user-dirs.dirs gives name (XDG_<name>_DIR), empty when it gives none.
QByteArray StandardFolderFromFile(const QByteArray &contents, const QByteArray &name)
{
    const QByteArray key = "XDG_" + name + "_DIR=";
    QByteArray found;
    for (const QByteArray &line : contents.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith(key))
            found = StandardFolderValue(trimmed.mid(key.size())); // as a shell would: the last one counts
    }
    return found;
}

// Where XDG puts a standard folder: the configuration file first, then the
// environment, as xdg-user-dir has it. Unnamed, the desktop is ~/Desktop and
// the others are home itself.
QByteArray StandardFolder(const QByteArray &userDirs, const QByteArray &name)
{
    QByteArray path = StandardFolderFromFile(userDirs, name);
    if (path.isEmpty()) {
        const QByteArray variable = qgetenv("XDG_" + name + "_DIR");
        path = variable.startsWith('/') ? variable : StandardFolderValue('"' + variable + '"');
    }
    if (path.isEmpty())
        path = name == "DESKTOP" ? HomeFolder() + "/Desktop" : HomeFolder();
    return WithoutTrailingSlash(path);
}

// A field of mountinfo, where space, tab, newline and backslash are written
// as \ and three octal digits.
QByteArray Unescaped(QByteArrayView field)
{
    QByteArray text;
    for (qsizetype i = 0; i < field.size(); ++i) {
        const bool octal = field[i] == '\\' && i + 3 < field.size() &&
                           std::all_of(field.begin() + i + 1, field.begin() + i + 4,
                                       [](char digit) { return digit >= '0' && digit <= '7'; });
        if (octal) {
            text += char(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

bool IsMediaMountPoint(const QByteArray &path)
{
    return path.startsWith("/media/") || path.startsWith("/run/media/");
}

// The mount points under /media and /run/media, in the order mounted.
QList<QByteArray> MediaMountPoints(const QByteArray &mountInfo)
{
    QFile file(QFile::decodeName(mountInfo));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // /proc files report no size: read to the end, not by size.
    QList<QByteArray> points;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // ID, parent ID, major:minor, root, mount point, ...
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        const QByteArray point = WithoutTrailingSlash(Unescaped(fields[4]));
        if (IsMediaMountPoint(point))
            points.append(point);
    }
    return points;
}

QString LastName(const QByteArray &path)
{
    return QFile::decodeName(path.mid(path.lastIndexOf('/') + 1));
}

} // namespace

QList<Place> UserPlaces(const QByteArray &mountInfo)
{
    const QByteArray home = HomeFolder();
    QList<Place> places;
    // Root's home may be "/" itself, which the file system entry shows.
    if (home != "/")
        places.append({Place::Home, home, QObject::tr("Home")});
    const auto add = [&](Place::Kind kind, const QByteArray &path) {
        const bool known = std::any_of(places.cbegin(), places.cend(),
                                       [&](const Place &place) { return place.path == path; });
        if (!known && path != "/")
            places.append({kind, path, LastName(path)});
    };

    QFile userDirs(QFile::decodeName(ConfigurationHome() + "/user-dirs.dirs"));
    const QByteArray userDirsContents = userDirs.open(QIODevice::ReadOnly) ? userDirs.readAll() : QByteArray();
    for (const char *name : StandardFolderNames) {
        const QByteArray folder = StandardFolder(userDirsContents, name);
        if (IsFolderPath(folder))
            add(Place::Standard, folder);
    }
    // A mount point is there while it is mounted.
    for (const QByteArray &point : MediaMountPoints(mountInfo))
        add(Place::Medium, point);

    places.append({Place::FileSystem, "/", QObject::tr("File System")});
    return places;
}

qsizetype PlaceContaining(const QList<Place> &places, const QByteArray &path)
{
    qsizetype best = -1;
    for (qsizetype i = 0; i < places.size(); ++i) {
        const QByteArray &place = places[i].path;
        const bool contains =
            path == place || (place == "/" ? path.startsWith('/') : path.startsWith(place + '/'));
        if (contains && (best < 0 || place.size() > places[best].path.size()))
            best = i;
    }
    return best;
}
