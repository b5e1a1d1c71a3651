#include "host/startup_entry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

#include "embedding/channel_errors.h"
#include "kivo_settings.h"

namespace kivo::host {
namespace {

[[noreturn]] void unavailable() {
    throw PlatformException(QStringLiteral("startup_unavailable"));
}

// The value of `key` in the [Desktop Entry] group, or empty.
QString entryValue(const QString& text, const QString& key) {
    bool inGroup = false;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inGroup)
            continue;
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq > 0 && line.left(eq).trimmed() == key)
            return line.mid(eq + 1).trimmed();
    }
    return {};
}

}  // namespace

StartupEntry::StartupEntry(QString configHome, QString program)
    : configHome_(std::move(configHome)), program_(std::move(program)) {}

QString StartupEntry::configHomeFromEnvironment() {
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return QDir::cleanPath(xdg);
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty() && QDir::isAbsolutePath(home))
        return QDir::cleanPath(home + QStringLiteral("/.config"));
    return {};
}

QString StartupEntry::execArgument(const QString& argument) {
    QString quoted;
    quoted.reserve(argument.size() + 2);
    quoted += QLatin1Char('"');
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    // The entry's string rules escape every backslash once more.
    quoted.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    return quoted;
}

QString StartupEntry::entryText(const QString& program) {
    QString text;
    QTextStream out(&text);
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=KIVO VPN\n"
        << "Comment=Connect to KIVO VPN when you sign in\n"
        << "Exec=" << execArgument(program) << ' ' << kStartupArgument << '\n'
        << "Icon=" << settings::kAppIdentifier << '\n'
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    return text;
}

QString StartupEntry::path() const {
    if (configHome_.isEmpty())
        return {};
    // The file name is the build's own identifier; only the folder comes from outside.
    return QDir(configHome_)
        .filePath(QStringLiteral("autostart/") + QString::fromUtf8(settings::kAppIdentifier) +
                  QStringLiteral(".desktop"));
}

bool StartupEntry::available() const {
    return !configHome_.isEmpty() && QDir::isAbsolutePath(configHome_) &&
           QDir::isAbsolutePath(program_) && QFileInfo(program_).isExecutable();
}

bool StartupEntry::enabled() const {
    if (configHome_.isEmpty())
        return false;
    QFile file(path());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // An entry is a few hundred bytes; a huge file is not ours.
    const QString text = QString::fromUtf8(file.read(64 * 1024));
    return entryValue(text, QStringLiteral("Hidden")) != QLatin1String("true") &&
           entryValue(text, QStringLiteral("X-GNOME-Autostart-enabled")) != QLatin1String("false");
}

void StartupEntry::setEnabled(bool enabled) const {
    if (!available())
        unavailable();
    const QString file = path();
    if (!enabled) {
        if (QFileInfo(file).exists() || QFileInfo(file).isSymLink()) {
            if (!QFile::remove(file))
                unavailable();
        }
        return;
    }
    if (!QDir().mkpath(QFileInfo(file).absolutePath()))
        unavailable();
    // A link at the entry's name is replaced, never written through (a save file would follow
    // it); the save file then replaces the entry as a whole, so a reader never sees half of it.
    if (QFileInfo(file).isSymLink() && !QFile::remove(file))
        unavailable();
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly))
        unavailable();
    out.write(entryText(program_).toUtf8());
    if (!out.commit())
        unavailable();
}

}  // namespace kivo::host
