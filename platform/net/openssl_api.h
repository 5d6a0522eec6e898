// The table of OpenSSL functions the updater calls, with the library each one
// comes from. Only code in platform/net sees this header (and so OpenSSL's).
// Every call goes through the table: on Windows a direct call would not even
// link, which keeps the two builds on one path.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace kivrun::net {

#define KIVRUN_LIBCRYPTO_FUNCTIONS(X) \
  X(ERR_get_error)                    \
  X(ERR_peek_error)                   \
  X(ERR_error_string_n)               \
  X(ERR_clear_error)                  \
  X(d2i_X509)                         \
  X(i2d_X509)                         \
  X(X509_free)                        \
  X(X509_check_host)                  \
  X(X509_check_ip_asc)                \
  X(X509_STORE_new)                   \
  X(X509_STORE_free)                  \
  X(X509_STORE_add_cert)              \
  X(X509_STORE_CTX_new)               \
  X(X509_STORE_CTX_free)              \
  X(X509_STORE_CTX_init)              \
  X(X509_STORE_CTX_set_default)       \
  X(X509_STORE_CTX_get_error)         \
  X(X509_STORE_CTX_set_error)         \
  X(X509_STORE_CTX_get_ex_data)       \
  X(X509_STORE_CTX_get0_cert)         \
  X(X509_STORE_CTX_get0_untrusted)    \
  X(X509_verify_cert)                 \
  X(X509_verify_cert_error_string)    \
  X(OPENSSL_sk_new_null)              \
  X(OPENSSL_sk_push)                  \
  X(OPENSSL_sk_num)                   \
  X(OPENSSL_sk_value)                 \
  X(OPENSSL_sk_free)                  \
  X(EVP_sha256)                       \
  X(EVP_MD_CTX_new)                   \
  X(EVP_MD_CTX_free)                  \
  X(EVP_DigestInit_ex)                \
  X(EVP_DigestUpdate)                 \
  X(EVP_DigestFinal_ex)               \
  X(EVP_PKEY_new_raw_public_key)      \
  X(EVP_PKEY_free)                    \
  X(EVP_DigestVerifyInit)             \
  X(EVP_DigestVerify)

#define KIVRUN_LIBSSL_FUNCTIONS(X)      \
  X(OPENSSL_init_ssl)                   \
  X(TLS_client_method)                  \
  X(SSL_CTX_new)                        \
  X(SSL_CTX_free)                       \
  X(SSL_CTX_ctrl)                       \
  X(SSL_CTX_set_options)                \
  X(SSL_CTX_set_verify)                 \
  X(SSL_CTX_set_cert_verify_callback)   \
  X(SSL_new)                            \
  X(SSL_free)                           \
  X(SSL_set_fd)                         \
  X(SSL_ctrl)                           \
  X(SSL_set_ex_data)                    \
  X(SSL_get_ex_data)                    \
  X(SSL_get_ex_data_X509_STORE_CTX_idx) \
  X(SSL_connect)                        \
  X(SSL_read)                           \
  X(SSL_write)                          \
  X(SSL_get_error)                      \
  X(SSL_get_verify_result)              \
  X(SSL_get0_peer_certificate)

struct OpenSslApi {
#define KIVRUN_OPENSSL_FIELD(name) decltype(&::name) name = nullptr;
  KIVRUN_LIBCRYPTO_FUNCTIONS(KIVRUN_OPENSSL_FIELD)
  KIVRUN_LIBSSL_FUNCTIONS(KIVRUN_OPENSSL_FIELD)
#undef KIVRUN_OPENSSL_FIELD
};

// An OpenSSL object and the library function that frees it.
template <typename T>
using OpenSslOwned = std::unique_ptr<T, void (*)(T*)>;

// Empties the thread's error queue and returns the first entry's text
// ("error:0A000086:SSL routines::certificate verify failed"), or "" when none.
std::string TakeOpenSslError(const OpenSslApi& api);

}  // namespace kivrun::net
