// The standard method codec: a compact little-endian binary form of channel values, of method
// calls and of the two reply envelopes. Decoding never trusts a size or a tag it reads.
#pragma once

#include <QByteArray>
#include <QString>

#include "embedding/channel_errors.h"
#include "embedding/value.h"

namespace kivo {

// A method name and its arguments, as one channel message.
struct MethodCall {
    QString method;
    Value arguments;
};

// A decoded reply envelope: either a success value or an error with code, message and details.
struct Envelope {
    bool ok = true;
    Value value;  // success value
    QString code;
    QString message;
    Value details;
};

class StandardCodec {
public:
    // Nesting deeper than this is refused when decoding (and when encoding, since it could not
    // be read back).
    static constexpr int kMaxDepth = 128;

    static QByteArray encodeValue(const Value& value);
    // Throws CodecException for anything but exactly one well-formed value.
    static Value decodeValue(const QByteArray& bytes);

    static QByteArray encodeMethodCall(const MethodCall& call);
    static MethodCall decodeMethodCall(const QByteArray& bytes);

    static QByteArray encodeSuccessEnvelope(const Value& value);
    static QByteArray encodeErrorEnvelope(const QString& code, const QString& message,
                                          const Value& details);
    static Envelope decodeEnvelope(const QByteArray& bytes);
};

}  // namespace kivo
