// The host side of the secure key-value storage: items on the Secret Service (libsecret), all
// under one service name, never written anywhere else. A missing or locked Secret Service fails
// the call; it is never mistaken for "nothing stored".
#pragma once

#include <QString>

#include "embedding/binary_messenger.h"

namespace kivo {

// Installs the plug-in's handler on SecureStorage::channelName(). `serviceName` defaults to the
// keychain service name of the build.
void registerSecureStoragePlugin(BinaryMessenger* messenger, const QString& serviceName = {});

}  // namespace kivo
