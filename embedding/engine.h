// The embedding that the host creates and the client runs on: the message transport, the page
// stack of the view, the licence registry, and the loading of the client library's entry.
#pragma once

#include <QString>
#include <QWidget>

#include "embedding/binary_messenger.h"
#include "embedding/license_registry.h"
#include "embedding/navigator.h"

class QStackedWidget;

namespace kivo {

class Engine;

// The client library's entry, exported from libApp as "kivo_app_main". It throws to stop the
// start (for example std::invalid_argument for a bad base URL).
using AppEntry = void (*)(Engine& engine);
inline constexpr const char* kAppEntrySymbol = "kivo_app_main";

class Engine : public QObject {
    Q_OBJECT
public:
    explicit Engine(QStackedWidget* stack, QObject* parent = nullptr);

    BinaryMessenger* messenger() { return &messenger_; }
    Navigator* navigator() { return &navigator_; }
    LicenseRegistry* licenses() { return &licenses_; }

    // Shows the client's root page.
    void runApp(QWidget* root);

private:
    BinaryMessenger messenger_;
    Navigator navigator_;
    LicenseRegistry licenses_;
};

// The embedding's view controller: a widget holding the engine's pages. The host installs it
// as its window's content.
class ViewController : public QWidget {
    Q_OBJECT
public:
    explicit ViewController(QWidget* parent = nullptr);

    Engine* engine() { return engine_; }
    BinaryMessenger* messenger() { return engine_->messenger(); }

    // Loads the client library and runs its entry. On failure answers the reason and shows
    // nothing of the client.
    std::optional<QString> loadApp(const QString& libraryPath);
    // Runs an entry that is already linked (tests).
    std::optional<QString> runEntry(AppEntry entry);

private:
    QStackedWidget* stack_;
    Engine* engine_;
};

}  // namespace kivo
