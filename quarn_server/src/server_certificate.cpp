/*
 * Makes a self-signed Ed25519 certificate for localhost with GnuTLS and returns it with its
 * private key, both as DER. The calls run in a fixed order: key, empty certificate, fields,
 * signature, export. Each result passes through Steps, which keeps the text of the first failure,
 * while the two handle types free the GnuTLS objects on whichever return is taken. The fingerprint
 * is a BLAKE3 hash of the certificate's DER bytes, so it changes whenever the certificate does.
 */
#include <quarn_server/server_certificate.hpp>

#include <ctime>
#include <memory>
#include <string>

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <quarn_core/blake3.hpp>

namespace quarn_server {

namespace {

struct KeyHandle {
    gnutls_x509_privkey_t key = nullptr;
    ~KeyHandle() {
        if (key)
            gnutls_x509_privkey_deinit(key);
    }
};

struct CertificateHandle {
    gnutls_x509_crt_t crt = nullptr;
    ~CertificateHandle() {
        if (crt)
            gnutls_x509_crt_deinit(crt);
    }
};

// The first failing step, as the error the caller reports.
struct Steps {
    std::string failed;
    // GnuTLS reports errors as negative codes, so zero and positive results pass. After one
    // failure this keeps returning false and the first text stands.
    bool ok(int rv, const char* what) {
        if (rv < 0 && failed.empty())
            failed = std::string(what) + ": " + gnutls_strerror(rv);
        return failed.empty();
    }
};

// Copies the bytes and frees the buffer GnuTLS allocated. out.data dangles afterwards, so out may
// only be used again as the target of another export.
std::vector<std::uint8_t> take_datum(gnutls_datum_t& out) {
    std::vector<std::uint8_t> bytes(out.data, out.data + out.size);
    gnutls_free(out.data);
    return bytes;
}

} // namespace

quarn_net::Fingerprint ServerCertificate::fingerprint() const { return quarn_net::Fingerprint{quarn_core::blake3(der)}; }

std::expected<ServerCertificate, ServerError> ServerCertificate::generate(Validity validity) {
    KeyHandle key;
    CertificateHandle crt;
    Steps s;
    const auto refuse = [&] { return std::unexpected(ServerError{ServerError::Certificate{s.failed}}); };
    if (!s.ok(gnutls_x509_privkey_init(&key.key), "private key") ||
        !s.ok(gnutls_x509_privkey_generate(key.key, GNUTLS_PK_EDDSA_ED25519,
                                           GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519), 0),
              "key generation") ||
        !s.ok(gnutls_x509_crt_init(&crt.crt), "certificate") || !s.ok(gnutls_x509_crt_set_version(crt.crt, 3), "version"))
        return refuse();
    unsigned char serial[8];
    if (!s.ok(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof(serial)), "serial"))
        return refuse();
    // A DER integer is signed: clearing the top bit keeps the serial positive, so a first byte of
    // 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    const std::time_t now = std::time(nullptr);
    const bool expired = validity == Validity::Expired;
    // Starting an hour back lets a client whose clock is up to an hour slow accept the
    // certificate. The expired variant was valid from ten days ago until one day ago.
    const std::time_t from = expired ? now - 10 * 86400 : now - 3600;
    const std::time_t until = expired ? now - 86400 : now + 86400;
    // The signature covers the fields set before it, so it has to come last. The certificate is
    // passed as its own issuer, which makes it self-signed; 9 is the length of "localhost".
    if (!s.ok(gnutls_x509_crt_set_serial(crt.crt, serial, sizeof(serial)), "serial") ||
        !s.ok(gnutls_x509_crt_set_activation_time(crt.crt, from), "activation") ||
        !s.ok(gnutls_x509_crt_set_expiration_time(crt.crt, until), "expiration") ||
        !s.ok(gnutls_x509_crt_set_dn(crt.crt, "CN=localhost", nullptr), "name") ||
        !s.ok(gnutls_x509_crt_set_subject_alt_name(crt.crt, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_SET),
              "alternative name") ||
        !s.ok(gnutls_x509_crt_set_key(crt.crt, key.key), "key") ||
        !s.ok(gnutls_x509_crt_sign2(crt.crt, crt.crt, key.key, GNUTLS_DIG_SHA512, 0), "signature"))
        return refuse();
    ServerCertificate cert;
    gnutls_datum_t out{};
    if (!s.ok(gnutls_x509_crt_export2(crt.crt, GNUTLS_X509_FMT_DER, &out), "certificate export"))
        return refuse();
    cert.der = take_datum(out);
    if (!s.ok(gnutls_x509_privkey_export2_pkcs8(key.key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &out),
              "key export"))
        return refuse();
    cert.key_der = take_datum(out);
    return cert;
}

} // namespace quarn_server
