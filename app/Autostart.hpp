// The login autostart entry: $XDG_CONFIG_HOME/autostart/pellorin-app.desktop (else
// ~/.config/autostart/...). The file is the user's: the app writes it when asked and removes it
// when asked, and nothing else (the package's removal leaves it alone).
#pragma once

#include <QString>

namespace autostart {
QString entryPath();
bool isEnabled();

// What the entry's Exec line runs: "pellorin-app --autostart" when `program` is the one the
// desktop finds as pellorin-app on the PATH (`installed`), else `program` itself by its absolute
// path, quoted as desktop entries quote arguments, so an entry made from a build tree starts
// that build and not some other copy.
QString execLine(const QString& program, const QString& installed);
// The whole entry for execLine(program, installed).
QByteArray entryText(const QString& program, const QString& installed);

// Writes the entry for `program` or removes it; false when that failed.
bool setEnabled(bool on, const QString& program, const QString& installed);
}  // namespace autostart
