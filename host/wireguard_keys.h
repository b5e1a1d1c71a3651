// WireGuard key pairs for the client: a fresh X25519 pair per request, in the channel's form.
// The host keeps nothing; the client stores the private key itself.
#pragma once

#include <string>

#include "embedding/value.h"

namespace kivo::host {

// Both keys as standard base64 with "=" fill of their raw 32 bytes (44 characters each).
struct WireGuardKeyPair {
    std::string privateKey;
    std::string publicKey;
};

// A new random pair on every call. Throws PlatformException("engine_failure") when the
// cryptographic library cannot make one.
WireGuardKeyPair generateWireGuardKeyPair();

// The answer to "generate_wireguard_key": {"private_key": text, "public_key": text}.
Value generateWireGuardKey();

}  // namespace kivo::host
