#include "embedding/license_registry.h"

#include <QStringList>

namespace kivo {

void LicenseRegistry::add(const QString& label, TextLoader loader) {
    entries_.append(Entry{label, std::move(loader), std::nullopt});
}

QStringList LicenseRegistry::labels() const {
    QStringList out;
    for (const auto& e : entries_)
        out << e.label;
    return out;
}

std::optional<QString> LicenseRegistry::text(const QString& label) {
    for (auto& e : entries_) {
        if (e.label != label)
            continue;
        if (!e.text)
            e.text = e.loader ? e.loader() : QString();
        return e.text;
    }
    return std::nullopt;
}

}  // namespace kivo
