#pragma once

// Certificates made at test time (no key is ever committed) and handshakes between two SSL
// objects over an in-memory pair of BIOs, so a test drives both ends without a socket.

#include "net/tls_server_context.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace inflight::proxy::testing {

struct SslFree {
    void operator()(SSL* s) const noexcept { SSL_free(s); }
    void operator()(SSL_SESSION* s) const noexcept { SSL_SESSION_free(s); }
    void operator()(X509* x) const noexcept { X509_free(x); }
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SessionPtr = std::unique_ptr<SSL_SESSION, SslFree>;
using CertPtr = std::unique_ptr<X509, SslFree>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, SslFree>;

struct Issued {
    CertPtr cert;
    PKeyPtr key;
};

struct CertRequest {
    std::string common_name;
    std::string names;  // subjectAltName, as `DNS:a.test,IP:127.0.0.1`; empty for a CA
    long from_days = -1;
    long to_days = 30;
    bool ca = false;
};

inline void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

inline void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
    X509_EXTENSION_free(ext);
}

// Signed by `issuer`, or by its own key when there is none.
inline Issued issue(const CertRequest& wanted, const Issued* issuer) {
    static long serial = 1;
    Issued made{CertPtr(X509_new()), PKeyPtr(EVP_EC_gen("P-256"))};
    X509* cert = made.cert.get();
    check(cert && made.key, "allocation");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_time_adj_ex(X509_getm_notBefore(cert), int(wanted.from_days), 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(cert), int(wanted.to_days), 0, nullptr);
    X509_set_pubkey(cert, made.key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(wanted.common_name.c_str()),
                               -1, -1, 0);
    X509* signer = issuer ? issuer->cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
    if (wanted.ca) {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert, signer, NID_basic_constraints, "CA:FALSE");
        add_extension(cert, signer, NID_subject_alt_name, wanted.names);
    }
    check(X509_sign(cert, issuer ? issuer->key.get() : made.key.get(), EVP_sha256()) > 0, "sign");
    return made;
}

inline void write_certificates(const std::filesystem::path& path,
                               const std::vector<const Issued*>& chain) {
    std::unique_ptr<BIO, SslFree> bio(BIO_new_file(path.c_str(), "w"));
    check(bio != nullptr, "open");
    for (const auto* one : chain)
        check(PEM_write_bio_X509(bio.get(), one->cert.get()) == 1, "write");
}

inline void write_key(const std::filesystem::path& path, const Issued& issued, mode_t mode = 0600,
                      const char* passphrase = nullptr) {
    {
        std::unique_ptr<BIO, SslFree> bio(BIO_new_file(path.c_str(), "w"));
        check(bio != nullptr, "open");
        const EVP_CIPHER* cipher = passphrase ? EVP_aes_256_cbc() : nullptr;
        check(PEM_write_bio_PrivateKey(bio.get(), issued.key.get(), cipher, nullptr, 0, nullptr,
                                       const_cast<char*>(passphrase)) == 1,
              "write key");
    }
    check(::chmod(path.c_str(), mode) == 0, "chmod");
}

// A directory of its own under the system's temporary one, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "inflight-tls-XXXXXX");
        check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// What became of a handshake on each side: OpenSSL's first reason where a side failed.
struct HandshakeResult {
    bool ok = false;
    std::string client_error;
    std::string server_error;
};

inline bool would_block(SSL* ssl, int rc) {
    const int error = SSL_get_error(ssl, rc);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

inline std::string take_error() {
    char buffer[256] = "failed";
    if (const unsigned long code = ERR_peek_error())
        ERR_error_string_n(code, buffer, sizeof buffer);
    ERR_clear_error();
    return buffer;
}

// Joins the two ends with a pair of BIOs and steps both until they finish or one fails.
inline HandshakeResult handshake(SSL* client, SSL* server) {
    BIO* client_bio = nullptr;
    BIO* server_bio = nullptr;
    check(BIO_new_bio_pair(&client_bio, 0, &server_bio, 0) == 1, "bio pair");
    SSL_set_bio(client, client_bio, client_bio);
    SSL_set_bio(server, server_bio, server_bio);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    HandshakeResult result;
    ERR_clear_error();
    for (int step = 0; step < 64; ++step) {
        const int c = SSL_do_handshake(client);
        if (c <= 0 && !would_block(client, c)) {
            result.client_error = take_error();
            SSL_do_handshake(server);  // reads the alert, for its own reason
            result.server_error = take_error();
            return result;
        }
        const int s = SSL_do_handshake(server);
        if (s <= 0 && !would_block(server, s)) {
            result.server_error = take_error();
            SSL_do_handshake(client);
            result.client_error = take_error();
            return result;
        }
        if (c == 1 && s == 1) {
            result.ok = true;
            return result;
        }
    }
    result.client_error = result.server_error = "no end after 64 steps";
    return result;
}

// Sends `text` from one end and reads it at the other; what arrived. The reader takes any
// records that came first (TLS 1.3's session tickets) on its way.
inline std::string send(SSL* from, SSL* to, std::string_view text) {
    if (SSL_write(from, text.data(), int(text.size())) != int(text.size())) return "write failed";
    std::string got(text.size(), '\0');
    std::size_t have = 0;
    for (int step = 0; step < 16 && have < got.size(); ++step) {
        const int n = SSL_read(to, got.data() + have, int(got.size() - have));
        if (n > 0)
            have += std::size_t(n);
        else if (!would_block(to, n))
            break;
    }
    got.resize(have);
    return got;
}

inline std::string common_name(X509* cert) {
    char buffer[256] = "";
    if (cert)
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buffer,
                                  sizeof buffer);
    return buffer;
}

// The common name of the certificate the peer of `ssl` presented.
inline std::string subject_name(SSL* ssl) {
    CertPtr peer(SSL_get1_peer_certificate(ssl));
    return common_name(peer.get());
}

// The certificates every TLS test uses, made once per test program: a root, an intermediate,
// and leaves for a.test (from the root), *.b.test (from the intermediate, its file carrying the
// chain), 127.0.0.1, and an expired and a self-signed one for a.test.
struct TestPki {
    TempDir dir;
    Issued root = issue({"Test Root", "", -1, 365, true}, nullptr);
    Issued intermediate = issue({"Test Intermediate", "", -1, 365, true}, &root);
    std::string root_file = dir / "root.pem";
    TlsCertificateFiles a = leaf("a", {"a.test", "DNS:a.test"}, &root);
    TlsCertificateFiles b = leaf("b", {"b.test", "DNS:b.test,DNS:*.b.test"}, &intermediate);
    TlsCertificateFiles ip = leaf("ip", {"ip", "IP:127.0.0.1"}, &root);
    TlsCertificateFiles expired = leaf("expired", {"expired", "DNS:a.test", -30, -1}, &root);
    TlsCertificateFiles self_signed = leaf("self", {"self", "DNS:a.test"}, nullptr);

    TestPki() { write_certificates(root_file, {&root}); }

    // A new leaf's files (the chain after it when the issuer is the intermediate).
    TlsCertificateFiles leaf(const std::string& name, const CertRequest& wanted,
                             const Issued* issuer) {
        const Issued made = issue(wanted, issuer);
        std::vector<const Issued*> chain{&made};
        if (issuer == &intermediate) chain.push_back(&intermediate);
        TlsCertificateFiles files{dir / (name + ".pem"), dir / (name + ".key")};
        write_certificates(files.certificate, chain);
        write_key(files.key, made);
        return files;
    }
};

inline TestPki& test_pki() {
    static TestPki pki;
    return pki;
}

}  // namespace inflight::proxy::testing
