// libFuzzer target for the standard codec's decoders.
// Built by fuzz/CMakeLists.txt (the "fuzz" preset runs it under libFuzzer); seeds in
// fuzz/corpus/codec_fuzz/, replayed by the test suite.
#include <cstddef>
#include <cstdint>

#include "embedding/standard_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const kivo::Value v = kivo::StandardCodec::decodeValue(bytes);
        // Whatever decodes must encode back to something that decodes to the same value.
        if (!(kivo::StandardCodec::decodeValue(kivo::StandardCodec::encodeValue(v)) == v))
            __builtin_trap();
    } catch (const kivo::CodecException&) {
    }
    try {
        kivo::StandardCodec::decodeMethodCall(bytes);
    } catch (const kivo::CodecException&) {
    }
    try {
        kivo::StandardCodec::decodeEnvelope(bytes);
    } catch (const kivo::CodecException&) {
    }
    return 0;
}
