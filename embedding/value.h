// The value carried by method channels: null, bool, integer, double, string, bytes, list and map.
// Maps keep insertion order and may be keyed by any value (string keys are the common case).
#pragma once

#include <QByteArray>
#include <QString>
#include <concepts>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

namespace kivo {

class Value {
public:
    using List = std::vector<Value>;
    using Map = std::vector<std::pair<Value, Value>>;
    // Integers are one kind: the codec writes those that fit in 32 bits as 32-bit values.
    enum class Type { Null, Bool, Int, Double, String, Bytes, List, Map };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool v) : data_(v) {}
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I v)
        : data_(static_cast<int64_t>(v)) {}
    Value(double v) : data_(v) {}
    Value(QString v) : data_(std::move(v)) {}
    Value(const char* utf8) : data_(QString::fromUtf8(utf8)) {}
    Value(QByteArray v) : data_(std::move(v)) {}
    Value(List v) : data_(std::move(v)) {}
    Value(Map v) : data_(std::move(v)) {}

    Type type() const { return static_cast<Type>(data_.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isInt() const { return type() == Type::Int; }
    bool isDouble() const { return type() == Type::Double; }
    bool isString() const { return type() == Type::String; }
    bool isBytes() const { return type() == Type::Bytes; }
    bool isList() const { return type() == Type::List; }
    bool isMap() const { return type() == Type::Map; }

    // Typed access; throws std::bad_variant_access on the wrong type.
    bool toBool() const { return std::get<bool>(data_); }
    int64_t toInt() const { return std::get<int64_t>(data_); }
    double toDouble() const { return std::get<double>(data_); }
    const QString& toString() const { return std::get<QString>(data_); }
    const QByteArray& toBytes() const { return std::get<QByteArray>(data_); }
    const List& toList() const { return std::get<List>(data_); }
    const Map& toMap() const { return std::get<Map>(data_); }
    List& toList() { return std::get<List>(data_); }
    Map& toMap() { return std::get<Map>(data_); }

    // For a map: the value under a string key, or nullptr when absent (or not a map).
    const Value* find(const QString& key) const;
    // For a map: inserts or replaces the value under a string key, keeping the first position.
    void set(const QString& key, Value value);

    // Deep equality; maps compare in order, doubles bit for bit (so NaN equals NaN).
    bool operator==(const Value& other) const;

    // A short human-readable form for test output and error messages.
    QString debugString() const;

private:
    std::variant<std::monostate, bool, int64_t, double, QString, QByteArray, List, Map> data_;
};

}  // namespace kivo
