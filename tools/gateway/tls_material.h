// The service's own certificate authority and loopback server certificate (SAN 127.0.0.1, ::1,
// localhost), made with OpenSSL at the first start in the state folder and reused afterwards,
// so a client build can trust the CA file once.
#pragma once

#include <filesystem>
#include <string>

namespace kivo::gateway {

struct TlsMaterial {
    std::filesystem::path caCertificate;
    std::filesystem::path serverCertificate;
    std::filesystem::path serverKey;
    bool created = false;  // false when the files of an earlier start were reused
};

// Reuses the files under `directory` when they still form a valid chain for loopback (the CA
// is kept even when only the server certificate has to be renewed); otherwise creates them.
// Keys are written owner-only. Throws std::runtime_error on failure.
TlsMaterial ensureTlsMaterial(const std::filesystem::path& directory);

}  // namespace kivo::gateway
