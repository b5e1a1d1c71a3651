#include "tools/gateway/tls_material.h"

#include "tools/gateway/secrets.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace kivo::gateway {
namespace {

namespace fs = std::filesystem;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

constexpr long kCaLifetimeDays = 3650;
constexpr long kServerLifetimeDays = 825;
// A server certificate this close to its end is renewed at start.
constexpr long kRenewBeforeSeconds = 7 * 24 * 3600;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("TLS setup: " + what);
}

KeyPtr newKey() {
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
    if (!key)
        fail("key generation failed");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension || X509_add_ext(cert, extension, -1) != 1)
        fail("certificate extension refused");
    X509_EXTENSION_free(extension);
}

CertPtr newCertificate(const char* commonName, EVP_PKEY* key, long days) {
    CertPtr cert(X509_new(), &X509_free);
    if (!cert)
        fail("out of memory");
    X509_set_version(cert.get(), 2);
    // A positive random 127-bit serial.
    Bytes serial = randomBytes(16);
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("KIVO local gateway"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    return cert;
}

CertPtr makeCa(EVP_PKEY* key) {
    CertPtr cert = newCertificate("KIVO Gateway Local CA", key, kCaLifetimeDays);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0)
        fail("CA signing failed");
    return cert;
}

CertPtr makeServer(EVP_PKEY* key, X509* ca, EVP_PKEY* caKey) {
    CertPtr cert = newCertificate("localhost", key, kServerLifetimeDays);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca));
    addExtension(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), ca, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), ca, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), ca, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    addExtension(cert.get(), ca, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), ca, NID_authority_key_identifier, "keyid:always");
    if (X509_sign(cert.get(), caKey, EVP_sha256()) <= 0)
        fail("server signing failed");
    return cert;
}

std::string pemOf(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pemOf(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Written beside the target and renamed over it, so a reader never sees half a file; a key is
// owner-only from the moment the file exists.
void writeFile(const fs::path& path, const std::string& text, bool secret) {
    const fs::path temporary = path.string() + ".tmp";
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
    if (fd < 0)
        fail("cannot write " + temporary.string());
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written <= 0) {
            ::close(fd);
            fail("cannot write " + temporary.string());
        }
        done += static_cast<std::size_t>(written);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0)
        fail("cannot write " + temporary.string());
    fs::rename(temporary, path);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

CertPtr loadCertificate(const fs::path& path) {
    const std::string text = readFile(path);
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
    return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
}

KeyPtr loadKey(const fs::path& path) {
    const std::string text = readFile(path);
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
    return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
}

bool stillValid(X509* cert, long marginSeconds) {
    time_t later = time(nullptr) + marginSeconds;
    return X509_cmp_time(X509_get0_notAfter(cert), &later) > 0 &&
           X509_cmp_current_time(X509_get0_notBefore(cert)) < 0;
}

bool coversLoopback(X509* cert) {
    return X509_check_ip_asc(cert, "127.0.0.1", 0) == 1 && X509_check_ip_asc(cert, "::1", 0) == 1 &&
           X509_check_host(cert, "localhost", 0, 0, nullptr) == 1;
}

}  // namespace

TlsMaterial ensureTlsMaterial(const fs::path& directory) {
    fs::create_directories(directory);
    fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace);
    TlsMaterial material{directory / "ca.pem", directory / "server.pem",
                         directory / "server-key.pem", false};
    const fs::path caKeyPath = directory / "ca-key.pem";

    CertPtr ca(nullptr, &X509_free);
    KeyPtr caKey(nullptr, &EVP_PKEY_free);
    if (fs::exists(material.caCertificate) && fs::exists(caKeyPath)) {
        ca = loadCertificate(material.caCertificate);
        caKey = loadKey(caKeyPath);
        const bool usable = ca && caKey && X509_check_private_key(ca.get(), caKey.get()) == 1 &&
                            stillValid(ca.get(), kRenewBeforeSeconds);
        if (!usable) {
            ca.reset();
            caKey.reset();
        }
    }
    const bool freshCa = !ca;
    if (freshCa) {
        caKey = newKey();
        ca = makeCa(caKey.get());
        writeFile(caKeyPath, pemOf(caKey.get()), true);
        writeFile(material.caCertificate, pemOf(ca.get()), false);
        material.created = true;
    }

    if (!freshCa && fs::exists(material.serverCertificate) && fs::exists(material.serverKey)) {
        CertPtr server = loadCertificate(material.serverCertificate);
        KeyPtr serverKey = loadKey(material.serverKey);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> caPublic(X509_get_pubkey(ca.get()),
                                                                     &EVP_PKEY_free);
        if (server && serverKey && X509_check_private_key(server.get(), serverKey.get()) == 1 &&
            X509_verify(server.get(), caPublic.get()) == 1 &&
            stillValid(server.get(), kRenewBeforeSeconds) && coversLoopback(server.get())) {
            return material;
        }
    }
    KeyPtr serverKey = newKey();
    CertPtr server = makeServer(serverKey.get(), ca.get(), caKey.get());
    writeFile(material.serverKey, pemOf(serverKey.get()), true);
    writeFile(material.serverCertificate, pemOf(server.get()), false);
    material.created = true;
    return material;
}

}  // namespace kivo::gateway
