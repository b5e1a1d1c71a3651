// What the simulated system remembers about the application's system extensions, across runs of
// the application: one small JSON file in the state folder, read again at every use. It is also
// the control a tester or the demo uses to approve an extension in the "system settings": set
// its entry to "activated" (or call approve()).
//
//   {"extensions": {"kr.kivo.vpn.WireGuardTunnel": "awaiting_approval"}}
//
// States: "awaiting_approval", "awaiting_reboot", "activated"; an identifier without an entry
// is not installed.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

namespace kivo::platform {

enum class SystemExtensionState {
    NotInstalled,      // never requested, or the request failed
    AwaitingApproval,  // requested; the user has not allowed it in the system settings yet
    AwaitingReboot,    // allowed; runs after the next restart of the machine
    Activated,         // runs when a configuration names it
};

// The system extensions the application bundle carries (the tunnel extension only); a request
// or a tunnel configuration naming anything else finds no extension.
QStringList embeddedExtensionIdentifiers();

class SystemExtensionRegistry {
public:
    static constexpr const char* kFileName = "system-extensions.json";

    // An empty folder keeps the states in memory only (a system nobody else can look at).
    explicit SystemExtensionRegistry(QString stateFolder);

    SystemExtensionState state(const QString& identifier) const;
    // False when the file cannot be written.
    bool setState(const QString& identifier, SystemExtensionState state);
    // The user allows an extension that awaits approval; answers whether it is activated now.
    bool approve(const QString& identifier);
    // The machine restarts: extensions waiting for it are activated.
    void reboot();

private:
    QString path_;
    // Used only without a folder.
    QHash<QString, SystemExtensionState> memory_;
};

}  // namespace kivo::platform
