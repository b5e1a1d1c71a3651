/*
 * Keeps each embedded extension's state as a name in a JSON object under "extensions", or in a
 * hash when no folder was given. The file is parsed afresh on every read, so an edit made between
 * calls is seen. Each write reads the current object, changes one entry and replaces the whole
 * file. approve() and reboot() are state transitions built on state() and setState().
 */
#include "platform/system_extension_registry.h"

#include <kivo_settings.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <nlohmann/json.hpp>
#include <utility>

namespace kivo::platform {

namespace {

using Json = nlohmann::ordered_json;

constexpr qint64 kLargestFile = 64 * 1024;

// Only three states have names; NotInstalled is stored as a missing entry, which is why setState()
// erases it instead of writing a name.
const std::pair<SystemExtensionState, const char*> kStateNames[] = {
    {SystemExtensionState::AwaitingApproval, "awaiting_approval"},
    {SystemExtensionState::AwaitingReboot, "awaiting_reboot"},
    {SystemExtensionState::Activated, "activated"},
};

// The recorded states; a missing, damaged or unknown entry counts as not installed, as the
// system forgets what it cannot read.
Json readStates(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kLargestFile)
        return Json::object();
    const QByteArray bytes = file.readAll();
    // With exceptions off (last argument false), malformed text parses to a discarded value
    // instead of throwing; is_object() is false for it, so an empty object is returned.
    Json document = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!document.is_object() || !document.contains("extensions") ||
        !document["extensions"].is_object())
        return Json::object();
    return document["extensions"];
}

}  // namespace

QStringList embeddedExtensionIdentifiers() {
    return {QString::fromUtf8(settings::kAppIdentifier) + QStringLiteral(".WireGuardTunnel")};
}

SystemExtensionRegistry::SystemExtensionRegistry(QString stateFolder)
    : path_(stateFolder.isEmpty() ? QString()
                                  : QDir(stateFolder).filePath(QString::fromLatin1(kFileName))) {}

SystemExtensionState SystemExtensionRegistry::state(const QString& identifier) const {
    if (path_.isEmpty())
        return memory_.value(identifier, SystemExtensionState::NotInstalled);
    const Json states = readStates(path_);
    const auto found = states.find(identifier.toStdString());
    if (found == states.end() || !found->is_string())
        return SystemExtensionState::NotInstalled;
    for (const auto& [state, name] : kStateNames)
        if (found->get<std::string>() == name)
            return state;
    return SystemExtensionState::NotInstalled;
}

bool SystemExtensionRegistry::setState(const QString& identifier, SystemExtensionState state) {
    if (path_.isEmpty()) {
        memory_.insert(identifier, state);
        return true;
    }
    Json states = readStates(path_);
    if (state == SystemExtensionState::NotInstalled) {
        states.erase(identifier.toStdString());
    } else {
        for (const auto& [known, name] : kStateNames)
            if (known == state)
                states[identifier.toStdString()] = name;
    }
    // The document is rebuilt with two-space indentation and compared byte for byte below, so a
    // hand-edited file with other spacing is rewritten even when its states are unchanged.
    const QByteArray bytes = QByteArray::fromStdString(Json{{"extensions", states}}.dump(2));
    // Every activation request reaches here, mostly for an extension already activated: the
    // same text is not written (and synced to disk) again.
    if (QFile current(path_); current.open(QIODevice::ReadOnly) && current.size() == bytes.size() &&
                              current.readAll() == bytes)
        return true;
    // QSaveFile writes to a temporary file and puts it in place only on commit(), so a failed
    // write leaves the previous file as it was.
    QDir().mkpath(QFileInfo(path_).absolutePath());
    QSaveFile file(path_);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

bool SystemExtensionRegistry::approve(const QString& identifier) {
    // An extension not awaiting approval is left unchanged, and the answer is whether it already
    // runs: true for activated, false for awaiting a reboot or not installed.
    if (state(identifier) != SystemExtensionState::AwaitingApproval)
        return state(identifier) == SystemExtensionState::Activated;
    return setState(identifier, SystemExtensionState::Activated);
}

void SystemExtensionRegistry::reboot() {
    for (const QString& identifier : embeddedExtensionIdentifiers())
        if (state(identifier) == SystemExtensionState::AwaitingReboot)
            setState(identifier, SystemExtensionState::Activated);
}

}  // namespace kivo::platform
