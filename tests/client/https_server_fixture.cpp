// Test certificates made at run time: a CA of its own and a loopback server certificate it signs.
#include "https_server_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QtGlobal>
#include <stdexcept>

namespace kivo::test {
namespace {

// Turns every failed OpenSSL step into a std::runtime_error prefixed with "test certificate: ", so
// a broken fixture stops the test instead of yielding a half-built certificate.
void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

// Each call makes a fresh EC P-256 key pair that the caller owns; the destructor frees both keys
// made here.
EVP_PKEY* newKey() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    require(key != nullptr, "key generation");
    return key;
}

// The context names the issuer as well as the subject, which lets "hash" and "keyid:always" read
// key identifiers. X509_add_ext keeps its own copy, so the local extension is freed afterwards.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    require(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate valid from an hour ago for a day, with a random serial.
X509* newCertificate(EVP_PKEY* key, const char* commonName) {
    X509* cert = X509_new();
    require(cert != nullptr, "certificate");
    // Version value 2 means X.509 v3, which the extensions added later require.
    X509_set_version(cert, 2);
    BIGNUM* serial = BN_new();
    BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
    BN_free(serial);
    // The certificate is valid from one hour before creation until 24 hours after it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    return cert;
}

}  // namespace

TestCertificates::TestCertificates(const char* subjectAltName) {
    caKey_ = newKey();
    caCert_ = newCertificate(caKey_, "KIVO test CA");
    // Self-signed: the issuer is its own subject, set before signing because the signature covers
    // it.
    X509_set_issuer_name(caCert_, X509_get_subject_name(caCert_));
    addExtension(caCert_, caCert_, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(caCert_, caCert_, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(caCert_, caCert_, NID_subject_key_identifier, "hash");
    // Signing comes last, after every field and extension is in place.
    require(X509_sign(caCert_, caKey_, EVP_sha256()) > 0, "CA signature");

    serverKey_ = newKey();
    serverCert_ = newCertificate(serverKey_, "127.0.0.1");
    X509_set_issuer_name(serverCert_, X509_get_subject_name(caCert_));
    addExtension(serverCert_, caCert_, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(serverCert_, caCert_, NID_key_usage, "critical,digitalSignature");
    addExtension(serverCert_, caCert_, NID_ext_key_usage, "serverAuth");
    addExtension(serverCert_, caCert_, NID_subject_alt_name, subjectAltName);
    addExtension(serverCert_, caCert_, NID_authority_key_identifier, "keyid:always");
    require(X509_sign(serverCert_, caKey_, EVP_sha256()) > 0, "server signature");
}

TestCertificates::~TestCertificates() {
    X509_free(serverCert_);
    EVP_PKEY_free(serverKey_);
    X509_free(caCert_);
    EVP_PKEY_free(caKey_);
}

// The PEM text is copied into the QByteArray before BIO_free, because the data pointer points into
// the BIO's own buffer.
QByteArray TestCertificates::caPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, caCert_);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, static_cast<qsizetype>(size));
    BIO_free(bio);
    return pem;
}

int refusedLoopbackPort() {
    // Bind an ephemeral port without listening, note it and let it go: nothing listens there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    require(fd >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    require(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is whatever getsockname reported for the bound socket, converted from network byte
    // order.
    return ntohs(address.sin_port);
}

}  // namespace kivo::test
