// Licence notices of the software the product ships, each a label and a text read only when a
// licence page asks for it.
#pragma once

#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace kivo {

class LicenseRegistry {
public:
    using TextLoader = std::function<QString()>;

    void add(const QString& label, TextLoader loader);
    QStringList labels() const;
    // The notice's text, loaded on first use and kept; none for an unknown label.
    std::optional<QString> text(const QString& label);

private:
    struct Entry {
        QString label;
        TextLoader loader;
        std::optional<QString> text;
    };
    QList<Entry> entries_;
};

}  // namespace kivo
