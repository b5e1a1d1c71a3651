// The host's own desktop setting that outlives start at login: whether to connect after an
// automatic start. Kept as a small JSON file in the user's configuration folder.
#pragma once

#include <QString>

namespace kivo::host {

class DesktopPreferences {
public:
    // `configHome`: the user's configuration folder (empty: nothing is stored).
    explicit DesktopPreferences(QString configHome);

    // <config home>/<application identifier>/desktop.json, or empty without a folder.
    QString path() const;
    // The stored value; false when nothing valid is stored.
    bool autoConnect() const;
    // Throws PlatformException "settings_unavailable" when it cannot be stored.
    void setAutoConnect(bool enabled) const;

private:
    QString configHome_;
};

}  // namespace kivo::host
