#pragma once

#include <QByteArray>

// Where the user's own folders are, as the file system's exact bytes.

// The home folder.
QByteArray HomeFolder();

// Where the user's configuration lives: $XDG_CONFIG_HOME, else ~/.config.
QByteArray ConfigurationHome();

// Whether path names a folder, following links.
bool IsFolderPath(const QByteArray &path);

// The path without trailing slashes; "/" stays "/".
QByteArray WithoutTrailingSlash(QByteArray path);
