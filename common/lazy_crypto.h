// The libcrypto (OpenSSL 3) functions the program calls, each through a forwarder that opens the
// library at the first call: keys, random bytes and certificates are needed by a sign-in or a
// connect, never by the first view. Code calls `kivo::lazy::crypto::NAME` for OpenSSL's NAME.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/stack.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "common/lazy_library.h"

namespace kivo::lazy::crypto {

KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, BIO_ctrl)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, BIO_free)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, BIO_new)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, BIO_new_mem_buf)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, BIO_s_mem)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, CRYPTO_memcmp)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, ERR_clear_error)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, EVP_EncodeBlock)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, EVP_PKEY_CTX_free)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, EVP_PKEY_CTX_new)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, EVP_PKEY_Q_keygen)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, EVP_PKEY_derive)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, EVP_PKEY_derive_init)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, EVP_PKEY_derive_set_peer)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, EVP_PKEY_free)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, EVP_PKEY_get_raw_private_key)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, EVP_PKEY_get_raw_public_key)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, EVP_PKEY_new_raw_private_key)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, EVP_PKEY_new_raw_public_key)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, OPENSSL_cleanse)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, OPENSSL_sk_free)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, OPENSSL_sk_num)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, OPENSSL_sk_value)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, PEM_X509_INFO_read_bio)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, PEM_read_bio_X509)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, PEM_write_bio_X509)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, RAND_bytes)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, X509_INFO_free)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, X509_STORE_add_cert)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, X509_STORE_add_crl)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, X509_STORE_free)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, X509_STORE_load_file)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, X509_STORE_load_path)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, X509_STORE_new)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, X509_STORE_set_flags)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, X509_free)
KIVO_LAZY_FUNCTION(::kivo::lazy::libcrypto, d2i_X509)

}  // namespace kivo::lazy::crypto
