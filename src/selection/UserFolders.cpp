#include "UserFolders.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

QByteArray HomeFolder()
{
    return WithoutTrailingSlash(QFile::encodeName(QDir::homePath()));
}

QByteArray ConfigurationHome()
{
    // A relative XDG path is to be ignored, as the base directory rules say.
    const QByteArray configured = qgetenv("XDG_CONFIG_HOME");
    if (configured.startsWith('/'))
        return WithoutTrailingSlash(configured);
    return HomeFolder() + "/.config";
}

bool IsFolderPath(const QByteArray &path)
{
    struct stat status;
    return !path.isEmpty() && stat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

QByteArray WithoutTrailingSlash(QByteArray path)
{
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    return path;
}
