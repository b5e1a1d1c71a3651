// A readable account of the start options the extension accepted, kept in a file for whoever
// runs the extension to look at: what it was told to run (protocol, lease, access time and the
// routing policy), never the credentials that came with it.
#pragma once

#include <QString>
#include <QVariantMap>
#include <nlohmann/json.hpp>

namespace kivo::tunnel {

// {"protocol", "lease_id", "remaining_access_ms", "routing_policy"} of accepted start options;
// "routing_policy" is null when the lease carried none. The lease's "credentials" and its
// "configuration" (which may hold keys) are left out.
nlohmann::ordered_json startRecord(const QVariantMap& options);

// Replaces the file at `path` with the record as indented JSON, readable by its owner only.
// Answers whether the whole file was written.
bool writeStartRecord(const QString& path, const nlohmann::ordered_json& record);

}  // namespace kivo::tunnel
