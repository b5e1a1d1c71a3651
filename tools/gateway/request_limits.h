// What one client may cost the service: how deep a JSON body may nest, how many header lines and
// bytes a request head may hold, and how long a request may take to arrive. A slow or oversized
// request is cut off; the service keeps answering everyone else.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace kivo::gateway {

inline constexpr int kMaxJsonDepth = 64;
inline constexpr std::size_t kMaxHeaderCount = 100;
// The request line and headers as they arrive over TLS (record overhead included).
inline constexpr std::size_t kMaxRequestHeadBytes = 64 * 1024;
// From a request's first byte to its last (head and body).
inline constexpr std::chrono::seconds kMaxRequestReadTime{10};
// Waiting for a handshake, for the next byte of a request, or for the next request.
inline constexpr int kIdleSeconds = 5;
// Connections served at once; beyond it new ones wait for a free worker.
inline constexpr std::size_t kMaxWorkers = 256;

// The body as JSON: nullopt when empty; a discarded value when it is not JSON or nests deeper
// than kMaxJsonDepth (both are answered "invalid_json").
std::optional<nlohmann::ordered_json> parseRequestBody(const std::string& text);

}  // namespace kivo::gateway
