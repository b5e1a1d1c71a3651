// Start-up of the client library: the values fixed for the life of the process and the small
// storage callbacks handed to the stores that keep data on the device.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

namespace kivo {

class SecureStorage;

// Every callback passes storage errors through unchanged; each owner turns them into its own
// code. Callbacks never capture state a coroutine would lose: they forward to coroutines that
// take their state by value.
struct StorageCallbacks {
    using Reader = std::function<QCoro::Task<std::optional<QString>>()>;
    using Writer = std::function<QCoro::Task<void>(std::optional<QString>)>;
    using KeyReader = std::function<QCoro::Task<std::optional<QString>>(QString)>;
    using KeyWriteOrDelete = std::function<QCoro::Task<void>(QString, std::optional<QString>)>;
    using KeyWriter = std::function<QCoro::Task<void>(QString, QString)>;

    Reader sessionReader;  // also records whether a session text was found
    Writer sessionWriter;  // none deletes
    KeyReader read;
    KeyWriteOrDelete writeOrDelete;
    KeyWriter write;
    Reader socialReader;
    Writer socialWriter;
    Reader firstRunReader;
    std::function<QCoro::Task<void>(QString)> firstRunWriter;
    std::function<QCoro::Task<bool>()> priorDataCheck;
    std::function<QCoro::Task<void>(QString)> eraseAccountData;
    std::function<QCoro::Task<void>(QUrl)> openUrl;
    // Starts reading the stored session now, so the keyring answers while the views are built;
    // the session reader's next call takes this read instead of starting its own, unless a
    // session write came first.
    std::function<void()> readSessionAhead;

    // Binds every callback to the secure storage (and the URL opener) for one service origin.
    static StorageCallbacks over(std::shared_ptr<const SecureStorage> storage, const QUrl& baseUrl,
                                 std::function<QCoro::Task<void>(QUrl)> openUrl);

    // Whether the session reader found a stored session text the last time it ran.
    std::shared_ptr<bool> sessionFound = std::make_shared<bool>(false);
};

}  // namespace kivo
