#include "StartFolder.h"

#include "UserFolders.h"

#include <QFile>
#include <QSettings>

namespace {

constexpr QLatin1String StartFolderKey("FolderDialog/startFolder");

// Built afresh on every use: QSettings settles its own paths once per run,
// and the configuration's place may have changed since.
QSettings Settings()
{
    return QSettings(QFile::decodeName(ConfigurationHome() + "/Orvantis/Quenlow.conf"), QSettings::IniFormat);
}

} // namespace

QByteArray StartFolder()
{
    // Kept as bytes, not text: a name that is not UTF-8 must come back as it was.
    const QByteArray kept = Settings().value(StartFolderKey).toByteArray();
    return kept.startsWith('/') && IsFolderPath(kept) ? kept : HomeFolder();
}

void KeepStartFolder(const QByteArray &folder)
{
    QSettings settings = Settings();
    settings.setValue(StartFolderKey, folder);
    settings.sync();
}
