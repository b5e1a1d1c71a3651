// Start at login on a Linux desktop: an XDG autostart entry in the user's configuration folder
// that starts kivo_vpn with the startup argument, so the host knows the run began at login.
#pragma once

#include <QString>

namespace kivo::host {

class StartupEntry {
public:
    // The argument the entry passes; a run that carries it was started at login.
    static constexpr const char* kStartupArgument = "--autostart";

    // `configHome`: the user's configuration folder (empty: none known); `program`: the absolute
    // path of kivo_vpn that the entry starts.
    StartupEntry(QString configHome, QString program);

    // $XDG_CONFIG_HOME when it names an absolute folder, else $HOME/.config, else empty. A
    // relative value is ignored, as the XDG rules say.
    static QString configHomeFromEnvironment();
    // The entry's text for `program`.
    static QString entryText(const QString& program);
    // One argument of an Exec line: quoted with the reserved characters escaped, and "%"
    // doubled, so no path can add arguments or field codes.
    static QString execArgument(const QString& argument);

    // <config home>/autostart/<application identifier>.desktop, or empty without a folder.
    QString path() const;
    // Whether start at login can be changed: a configuration folder and the program are known.
    bool available() const;
    // Whether the entry exists and the desktop has not been told to skip it.
    bool enabled() const;
    // Writes or removes the entry; throws PlatformException "startup_unavailable" when it
    // cannot.
    void setEnabled(bool enabled) const;

private:
    QString configHome_;
    QString program_;
};

}  // namespace kivo::host
