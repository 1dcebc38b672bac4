/*
 * Builds a two-certificate chain in memory with OpenSSL and hands it back as PEM text.
 * make_test_pki makes a key and an unsigned certificate for the root, adds its extensions and
 * signs it with its own key, then does the same for the leaf under the root's name and key. Keys
 * and certificates from the helpers are raw pointers the caller frees, and the root's key is freed
 * without being exported.
 */
#include "support/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace vx::test {
namespace {

EVP_PKEY* new_key() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (k == nullptr) throw std::runtime_error("EVP_EC_gen failed");
    return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context names both certificates because values such as hash and keyid are computed from
    // the subject's and the issuer's keys.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("X509V3_EXT_conf_nid failed");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* subject_key, std::string_view cn, long serial) {
    X509* c = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    X509_set_pubkey(c, subject_key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vantorix tests"), -1, -1, 0);
    std::string cn_text(cn);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn_text.c_str()), -1, -1, 0);
    return c;
}

std::string cert_pem(X509* c) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The pointer refers to the BIO's own memory, so the text is copied before BIO_free.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
}

std::string key_pem(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
}

}  // namespace

TestPki make_test_pki(std::string_view root_cn) {
    static long serial = 1;
    EVP_PKEY* root_key = new_key();
    X509* root = new_cert(root_key, root_cn, ++serial);
    X509_set_issuer_name(root, X509_get_subject_name(root));
    add_ext(root, root, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(root, root, NID_key_usage, "critical,keyCertSign,cRLSign");
    // This must precede the leaf's keyid extension, which is copied from the root's subject key
    // identifier.
    add_ext(root, root, NID_subject_key_identifier, "hash");
    // Signing comes last, because the signature covers the names and extensions set above.
    X509_sign(root, root_key, EVP_sha256());

    EVP_PKEY* leaf_key = new_key();
    X509* leaf = new_cert(leaf_key, "127.0.0.1", ++serial);
    X509_set_issuer_name(leaf, X509_get_subject_name(root));
    add_ext(leaf, root, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(leaf, root, NID_key_usage, "critical,digitalSignature");
    add_ext(leaf, root, NID_ext_key_usage, "serverAuth");
    add_ext(leaf, root, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(leaf, root, NID_authority_key_identifier, "keyid:always");
    X509_sign(leaf, root_key, EVP_sha256());

    TestPki out{cert_pem(root), cert_pem(leaf), key_pem(leaf_key)};
    X509_free(leaf);
    X509_free(root);
    EVP_PKEY_free(leaf_key);
    EVP_PKEY_free(root_key);
    return out;
}

}  // namespace vx::test
