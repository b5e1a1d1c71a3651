#include "embedding/engine.h"

#include <QLibrary>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <exception>

namespace kivo {

Engine::Engine(QStackedWidget* stack, QObject* parent)
    : QObject(parent), messenger_(this), navigator_(stack, this) {}

void Engine::runApp(QWidget* root) {
    navigator_.setRoot(root);
}

ViewController::ViewController(QWidget* parent)
    : QWidget(parent), stack_(new QStackedWidget(this)), engine_(new Engine(stack_, this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(stack_);
}

std::optional<QString> ViewController::loadApp(const QString& libraryPath) {
    // The library stays loaded for the life of the process: its code runs until the end.
    auto* library = new QLibrary(libraryPath, this);
    auto entry = reinterpret_cast<AppEntry>(library->resolve(kAppEntrySymbol));
    if (!entry)
        return library->errorString();
    return runEntry(entry);
}

std::optional<QString> ViewController::runEntry(AppEntry entry) {
    try {
        entry(*engine_);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return std::nullopt;
}

}  // namespace kivo
