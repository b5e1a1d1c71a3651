// Every call of the secure storage (read, write, delete, list) failing with one platform code.
#pragma once

#include <gtest/gtest.h>

#include "embedding/channel_errors.h"
#include "embedding/secure_storage.h"
#include "support/run_task.h"

namespace kivo::test {

inline void expectEveryCallFailsWith(const SecureStorage& storage, const QString& code,
                                     const char* situation) {
    const auto expectFailure = [&](auto task) {
        try {
            runTask(std::move(task));
            ADD_FAILURE() << "storage call succeeded " << situation;
        } catch (const PlatformException& e) {
            EXPECT_EQ(e.code(), code);
        }
    };
    const QString key = QStringLiteral("kivo.session.example.com");
    expectFailure(storage.read(key));
    expectFailure(storage.write(key, QStringLiteral("x")));
    expectFailure(storage.remove(key));
    expectFailure(storage.keys());
}

}  // namespace kivo::test
