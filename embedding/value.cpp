#include "embedding/value.h"

#include <QStringList>
#include <cstring>

namespace kivo {

const Value* Value::find(const QString& key) const {
    if (!isMap())
        return nullptr;
    for (const auto& [k, v] : toMap()) {
        if (k.isString() && k.toString() == key)
            return &v;
    }
    return nullptr;
}

void Value::set(const QString& key, Value value) {
    if (!isMap())
        data_ = Map{};
    for (auto& [k, v] : toMap()) {
        if (k.isString() && k.toString() == key) {
            v = std::move(value);
            return;
        }
    }
    toMap().emplace_back(Value(key), std::move(value));
}

bool Value::operator==(const Value& other) const {
    if (type() != other.type())
        return false;
    switch (type()) {
        case Type::Null:
            return true;
        case Type::Bool:
            return toBool() == other.toBool();
        case Type::Int:
            return toInt() == other.toInt();
        case Type::Double: {
            const double a = toDouble(), b = other.toDouble();
            return std::memcmp(&a, &b, sizeof a) == 0;
        }
        case Type::String:
            return toString() == other.toString();
        case Type::Bytes:
            return toBytes() == other.toBytes();
        case Type::List:
            return toList() == other.toList();
        case Type::Map:
            return toMap() == other.toMap();
    }
    return false;
}

QString Value::debugString() const {
    switch (type()) {
        case Type::Null:
            return QStringLiteral("null");
        case Type::Bool:
            return toBool() ? QStringLiteral("true") : QStringLiteral("false");
        case Type::Int:
            return QString::number(toInt());
        case Type::Double:
            return QString::number(toDouble(), 'g', 17);
        case Type::String:
            return QLatin1Char('"') + toString() + QLatin1Char('"');
        case Type::Bytes:
            return QStringLiteral("bytes[%1]").arg(toBytes().size());
        case Type::List: {
            QStringList parts;
            for (const auto& v : toList())
                parts << v.debugString();
            return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
        }
        case Type::Map: {
            QStringList parts;
            for (const auto& [k, v] : toMap())
                parts << k.debugString() + QStringLiteral(": ") + v.debugString();
            return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
        }
    }
    return {};
}

}  // namespace kivo
