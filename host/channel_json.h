// Reading the channel values of VPN calls: their JSON form, for the lease documents the host
// writes, and the exact key sets its argument checks ask for. A value JSON cannot carry
// faithfully (bytes, a map with a key that is not text or a key twice, a number that is not
// finite, broken text) has no JSON form. Floating-point values stay floating-point, so the lease
// checks can tell 120000.0 from 120000.
#pragma once

#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>

#include "embedding/value.h"

namespace kivo::host {

std::optional<nlohmann::ordered_json> toJson(const Value& value);

// Whether `value` is a map whose text keys, leaving out those in `ignored`, are exactly `keys`
// (each once, in any order). A key that is not text fails.
bool hasExactKeys(const Value& value, const QStringList& keys, const QStringList& ignored = {});

}  // namespace kivo::host
