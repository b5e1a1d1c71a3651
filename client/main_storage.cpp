// The storage callbacks of the client's start-up (declared in main.h).
#include <QStringList>

#include "client/account_key_erasure.h"
#include "client/first_run.h"
#include "client/main.h"
#include "client/storage_keys.h"
#include "embedding/secure_storage.h"

namespace kivo {
namespace {

using Storage = std::shared_ptr<const SecureStorage>;

// Takes the storage and the key by value, so the coroutine frame keeps both alive across the
// await, whatever happens to the lambda that called it.
QCoro::Task<std::optional<QString>> readKey(Storage storage, QString key) {
    co_return co_await storage->read(key);
}

QCoro::Task<void> writeOrDeleteKey(Storage storage, QString key, std::optional<QString> value) {
    // An empty optional removes the key instead of writing it; this is how every Writer callback
    // expresses deletion.
    if (value) {
        co_await storage->write(key, *value);
    } else {
        co_await storage->remove(key);
    }
}

// A session read started ahead of its use, until the session reader takes it.
using SessionReadAhead = std::shared_ptr<std::optional<QCoro::Task<std::optional<QString>>>>;

QCoro::Task<std::optional<QString>> readSession(Storage storage, QString key,
                                                std::shared_ptr<bool> found,
                                                SessionReadAhead ahead) {
    std::optional<QString> text;
    // A pending read-ahead is moved out and its slot cleared before awaiting it. A second session
    // read, or a later readSessionAhead, therefore starts fresh instead of awaiting a task that
    // has already finished.
    if (*ahead) {
        QCoro::Task<std::optional<QString>> pending = std::move(**ahead);
        ahead->reset();
        text = co_await std::move(pending);
    } else {
        text = co_await storage->read(key);
    }
    *found = text.has_value();
    co_return text;
}

QCoro::Task<void> eraseAccount(Storage storage, QUrl baseUrl, QString accountId) {
    // Named before the co_await: GCC 12 destroyed closures made inside one twice, and each
    // destruction let go of the storage, which was then freed while still in use.
    KeyDeleter deleteKey = [storage](QString key) {
        return writeOrDeleteKey(storage, key, std::nullopt);
    };
    KeyLister listKeys = [storage]() { return storage->keys(); };
    co_await eraseAccountKeys(accountId, baseUrl, std::move(deleteKey), std::move(listKeys));
}

}  // namespace

StorageCallbacks StorageCallbacks::over(Storage storage, const QUrl& baseUrl,
                                        std::function<QCoro::Task<void>(QUrl)> openUrl) {
    StorageCallbacks c;
    // Each key is computed once from the base URL and copied into the lambdas that use it.
    const QString session = sessionKey(baseUrl);
    const QString social = socialKey(baseUrl);
    const QString firstRun = firstRunKey(baseUrl);
    auto found = c.sessionFound;
    // One shared slot is captured by readSessionAhead, sessionReader and sessionWriter. A write
    // thus discards a read started before it, and the reader takes the read started ahead.
    auto ahead = std::make_shared<SessionReadAhead::element_type>();
    c.readSessionAhead = [storage, session, ahead] {
        // A second call while a read is still waiting to be taken keeps the first read rather than
        // starting another.
        if (!*ahead)
            ahead->emplace(readKey(storage, session));
    };
    c.sessionReader = [storage, session, found, ahead] {
        return readSession(storage, session, found, ahead);
    };
    c.sessionWriter = [storage, session, ahead](std::optional<QString> text) {
        ahead->reset();  // what it read may be older than this write
        return writeOrDeleteKey(storage, session, std::move(text));
    };
    c.read = [storage](QString key) { return readKey(storage, std::move(key)); };
    c.writeOrDelete = [storage](QString key, std::optional<QString> value) {
        return writeOrDeleteKey(storage, std::move(key), std::move(value));
    };
    c.write = [storage](QString key, QString value) {
        return writeOrDeleteKey(storage, std::move(key), std::move(value));
    };
    c.socialReader = [storage, social] { return readKey(storage, social); };
    c.socialWriter = [storage, social](std::optional<QString> text) {
        return writeOrDeleteKey(storage, social, std::move(text));
    };
    c.firstRunReader = [storage, firstRun] { return readKey(storage, firstRun); };
    c.firstRunWriter = [storage, firstRun](QString value) {
        return writeOrDeleteKey(storage, firstRun, std::move(value));
    };
    // The check reads the session flag only when it runs, so it reflects the latest session read
    // rather than the state at binding time.
    c.priorDataCheck =
        kivo::priorDataCheck([found] { return *found; }, [storage] { return storage->keys(); });
    c.eraseAccountData = [storage, baseUrl](QString accountId) {
        return eraseAccount(storage, baseUrl, std::move(accountId));
    };
    c.openUrl = std::move(openUrl);
    return c;
}

}  // namespace kivo
