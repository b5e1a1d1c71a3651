#include "embedding/standard_codec.h"

#include <algorithm>

#include <QStringDecoder>
#include <cstring>
#include <limits>

namespace kivo {
namespace {

enum Tag : quint8 {
    kNull = 0,
    kTrue = 1,
    kFalse = 2,
    kInt32 = 3,
    kInt64 = 4,
    kFloat64 = 6,
    kString = 7,
    kUint8List = 8,
    kList = 12,
    kMap = 13,
};

class Writer {
public:
    QByteArray bytes;

    void byte(quint8 b) { bytes.append(static_cast<char>(b)); }
    template <typename T>
    void raw(T v) {
        char buf[sizeof(T)];
        // The codec is little-endian, as is every host we build for.
        std::memcpy(buf, &v, sizeof(T));
        bytes.append(buf, sizeof(T));
    }
    void size(qsizetype n) {
        if (n < 254) {
            byte(static_cast<quint8>(n));
        } else if (n <= 0xffff) {
            byte(254);
            raw(static_cast<quint16>(n));
        } else {
            if (n > std::numeric_limits<quint32>::max())
                throw CodecException("value too large to encode");
            byte(255);
            raw(static_cast<quint32>(n));
        }
    }
    void align(int to) {
        while (bytes.size() % to != 0)
            byte(0);
    }

    void value(const Value& v, int depth) {
        if (depth > StandardCodec::kMaxDepth)
            throw CodecException("value nested too deeply");
        switch (v.type()) {
            case Value::Type::Null:
                byte(kNull);
                break;
            case Value::Type::Bool:
                byte(v.toBool() ? kTrue : kFalse);
                break;
            case Value::Type::Int: {
                const int64_t i = v.toInt();
                if (i >= std::numeric_limits<int32_t>::min() &&
                    i <= std::numeric_limits<int32_t>::max()) {
                    byte(kInt32);
                    raw(static_cast<int32_t>(i));
                } else {
                    byte(kInt64);
                    raw(i);
                }
                break;
            }
            case Value::Type::Double:
                byte(kFloat64);
                align(8);
                raw(v.toDouble());
                break;
            case Value::Type::String: {
                const QByteArray utf8 = v.toString().toUtf8();
                byte(kString);
                size(utf8.size());
                bytes.append(utf8);
                break;
            }
            case Value::Type::Bytes:
                byte(kUint8List);
                size(v.toBytes().size());
                bytes.append(v.toBytes());
                break;
            case Value::Type::List:
                byte(kList);
                size(static_cast<qsizetype>(v.toList().size()));
                for (const auto& item : v.toList())
                    value(item, depth + 1);
                break;
            case Value::Type::Map:
                byte(kMap);
                size(static_cast<qsizetype>(v.toMap().size()));
                for (const auto& [key, item] : v.toMap()) {
                    value(key, depth + 1);
                    value(item, depth + 1);
                }
                break;
        }
    }
};

class Reader {
public:
    explicit Reader(const QByteArray& bytes) : data_(bytes) {}

    bool atEnd() const { return pos_ == data_.size(); }
    qsizetype remaining() const { return data_.size() - pos_; }

    quint8 byte() {
        need(1);
        return static_cast<quint8>(data_[pos_++]);
    }
    template <typename T>
    T raw() {
        need(sizeof(T));
        T v;
        std::memcpy(&v, data_.constData() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return v;
    }
    qsizetype size() {
        const quint8 first = byte();
        if (first < 254)
            return first;
        if (first == 254)
            return raw<quint16>();
        return static_cast<qsizetype>(raw<quint32>());
    }
    QByteArray take(qsizetype n) {
        need(n);
        QByteArray out = data_.mid(pos_, n);
        pos_ += n;
        return out;
    }
    void align(int to) {
        const qsizetype pad = (to - pos_ % to) % to;
        need(pad);
        pos_ += pad;
    }

    Value value(int depth) {
        if (depth > StandardCodec::kMaxDepth)
            throw CodecException("value nested too deeply");
        const quint8 tag = byte();
        switch (tag) {
            case kNull:
                return Value();
            case kTrue:
                return Value(true);
            case kFalse:
                return Value(false);
            case kInt32:
                return Value(raw<int32_t>());
            case kInt64:
                return Value(raw<int64_t>());
            case kFloat64:
                align(8);
                return Value(raw<double>());
            case kString:
                return Value(text(size()));
            case kUint8List:
                return Value(take(size()));
            case kList: {
                const qsizetype n = size();
                if (n > remaining())
                    throw CodecException("list size past the end");
                Value::List list;
                list.reserve(static_cast<size_t>(n));
                for (qsizetype i = 0; i < n; ++i)
                    list.push_back(value(depth + 1));
                return Value(std::move(list));
            }
            case kMap: {
                const qsizetype n = size();
                if (n > remaining() / 2)
                    throw CodecException("map size past the end");
                Value::Map map;
                map.reserve(static_cast<size_t>(n));
                for (qsizetype i = 0; i < n; ++i) {
                    Value key = value(depth + 1);
                    Value item = value(depth + 1);
                    map.emplace_back(std::move(key), std::move(item));
                }
                return Value(std::move(map));
            }
            default:
                throw CodecException("unknown type tag " + std::to_string(tag));
        }
    }

private:
    void need(qsizetype n) const {
        if (n < 0 || n > remaining())
            throw CodecException("message truncated");
    }
    // Most strings on the channels are ASCII, which reads as Latin-1 without a decoder or a
    // copy of the bytes; anything else is decoded strictly.
    QString text(qsizetype n) {
        need(n);
        const QByteArrayView bytes(data_.constData() + pos_, n);
        const bool ascii = std::all_of(bytes.begin(), bytes.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (!ascii)
            return utf8(take(n));
        pos_ += n;
        return QString::fromLatin1(bytes);
    }
    static QString utf8(const QByteArray& bytes) {
        // A string comes out exactly as it went in: a leading U+FEFF is the caller's text, not
        // a byte-order mark to strip ("\uFEFFstate" must never be dispatched as "state").
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                         QStringDecoder::Flag::ConvertInitialBom);
        QString text = decoder.decode(bytes);
        if (decoder.hasError())
            throw CodecException("string is not valid UTF-8");
        return text;
    }

    const QByteArray& data_;
    qsizetype pos_ = 0;
};

void expectEnd(const Reader& reader) {
    if (!reader.atEnd())
        throw CodecException("trailing bytes after the message");
}

QString stringOf(const Value& v, const char* what) {
    if (!v.isString())
        throw CodecException(std::string(what) + " is not a string");
    return v.toString();
}

}  // namespace

QByteArray StandardCodec::encodeValue(const Value& value) {
    Writer w;
    w.value(value, 0);
    return w.bytes;
}

Value StandardCodec::decodeValue(const QByteArray& bytes) {
    Reader r(bytes);
    Value v = r.value(0);
    expectEnd(r);
    return v;
}

QByteArray StandardCodec::encodeMethodCall(const MethodCall& call) {
    Writer w;
    w.value(Value(call.method), 0);
    w.value(call.arguments, 0);
    return w.bytes;
}

MethodCall StandardCodec::decodeMethodCall(const QByteArray& bytes) {
    Reader r(bytes);
    MethodCall call;
    call.method = stringOf(r.value(0), "method name");
    call.arguments = r.value(0);
    expectEnd(r);
    return call;
}

QByteArray StandardCodec::encodeSuccessEnvelope(const Value& value) {
    Writer w;
    w.byte(0);
    w.value(value, 0);
    return w.bytes;
}

QByteArray StandardCodec::encodeErrorEnvelope(const QString& code, const QString& message,
                                              const Value& details) {
    Writer w;
    w.byte(1);
    w.value(Value(code), 0);
    w.value(message.isNull() ? Value() : Value(message), 0);
    w.value(details, 0);
    return w.bytes;
}

Envelope StandardCodec::decodeEnvelope(const QByteArray& bytes) {
    Reader r(bytes);
    Envelope envelope;
    const quint8 kind = r.byte();
    if (kind == 0) {
        envelope.value = r.value(0);
    } else if (kind == 1) {
        envelope.ok = false;
        envelope.code = stringOf(r.value(0), "error code");
        const Value message = r.value(0);
        if (!message.isNull())
            envelope.message = stringOf(message, "error message");
        envelope.details = r.value(0);
    } else {
        throw CodecException("unknown envelope kind");
    }
    expectEnd(r);
    return envelope;
}

}  // namespace kivo
