/*
 * Switches login autostart on by writing a desktop entry and off by deleting it; the file's
 * existence is the only record of the setting. setEnabled() writes what entryText() returns, which
 * wraps the command from execLine(), so a path is escaped in two layers: argument quoting first,
 * string escaping second.
 */
#include "Autostart.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

QString autostart::entryPath() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An unset or relative XDG_CONFIG_HOME falls back to the home folder.
    if (!config.startsWith(u'/')) config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/autostart/pellorin-app.desktop");
}

bool autostart::isEnabled() {
    return QFileInfo::exists(entryPath());
}

QString autostart::execLine(const QString& program, const QString& installed) {
    const QString path = QFileInfo(program).canonicalFilePath();
    // Symbolic links are resolved on both sides, so a link to the installed program matches it.
    if (!installed.isEmpty() && path == QFileInfo(installed).canonicalFilePath()) {
        return QStringLiteral("pellorin-app --autostart");
    }
    // Inside double quotes the entry format reserves ", `, $ and \; each takes a backslash.
    // A percent sign is a field code anywhere and is written twice.
    QString quoted;
    for (const QChar c : QFileInfo(program).absoluteFilePath()) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
        if (c == u'%') quoted += u'%';
        quoted += c;
    }
    return u'"' + quoted + QStringLiteral("\" --autostart");
}

QByteArray autostart::entryText(const QString& program, const QString& installed) {
    // The Exec value's own backslashes are escaped once more by the entry's string rules.
    QString exec = execLine(program, installed);
    // A dollar sign in the path, quoted as \$, is written to the file as \\$.
    exec.replace(u'\\', QStringLiteral("\\\\"));
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Pellorin\n"
           "Comment=Share a folder with your phone\n"
           "Exec=" +
           exec.toUtf8() +
           "\n"
           "Icon=pellorin\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool autostart::setEnabled(bool on, const QString& program, const QString& installed) {
    const QString path = entryPath();
    if (!on) return !QFileInfo::exists(path) || QFile::remove(path);
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(entryText(program, installed));
    // commit() puts the finished file in place and also reports an earlier failed write.
    return file.commit();
}
