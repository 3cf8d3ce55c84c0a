// TLS contexts and connections of the kit adapter.
#include <cstring>
#include <ctime>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "sec_kit.h"
#include "sec_kit_priv.h"

// Wraps OpenSSL's SSL_CTX and SSL objects for client and server connections. A context constructor
// fixes versions, options and callbacks and hangs its wrapper on the SSL_CTX; secKit_tlsNew makes
// a connection from it, which then needs a descriptor and a handshake before data can pass. Client
// contexts leave the verdict on the server's certificates to the caller's hook. A session can be
// copied out as plain fields and put into a new connection before its handshake. The state hook
// gets the kit's event numbers unchanged, so these assertions must hold.
static_assert(kSecKitTlsLoop == SSL_CB_LOOP && kSecKitTlsExit == SSL_CB_EXIT);
static_assert(kSecKitTlsRead == SSL_CB_READ && kSecKitTlsWrite == SSL_CB_WRITE);
static_assert(kSecKitTlsAlert == SSL_CB_ALERT);
static_assert(kSecKitTlsConnect == SSL_ST_CONNECT && kSecKitTlsAccept == SSL_ST_ACCEPT);
static_assert(kSecKitTlsHandshakeStart == SSL_CB_HANDSHAKE_START);
static_assert(kSecKitTlsHandshakeDone == SSL_CB_HANDSHAKE_DONE);

// The callbacks reach this through a raw pointer kept in the SSL_CTX, so it must not move or be
// freed while a connection of the context lives.
struct SecKitTlsCtx {
    SSL_CTX* ctx;
    SecKitVerifyFn verify;  // both set once, before the context is shared
    SecKitStateFn state;
    int server;             // 1: connections accept
};

namespace {

// The server's chain goes to the hook as the kit received it; nothing of the
// kit's own chain building is used.
int verifyTrampoline(X509_STORE_CTX* store, void* arg) {
    const auto* w = static_cast<const SecKitTlsCtx*>(arg);
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
    const int count = chain ? sk_X509_num(chain) : 0;
    // The array and its certificates are lent for the length of the hook's call; a hook that wants
    // one later needs its own reference. An empty chain reaches it as null with a count of 0.
    SecKitCert** certs = nullptr;
    if (count > 0) {
        certs = static_cast<SecKitCert**>(
            OPENSSL_malloc(static_cast<size_t>(count) * sizeof(SecKitCert*)));
        if (!certs) {
            X509_STORE_CTX_set_error(store, X509_V_ERR_OUT_OF_MEM);
            return 0;
        }
        for (int i = 0; i < count; ++i)
            certs[i] = secKitCertOf(sk_X509_value(chain, i));
    }
    int alert = SSL_AD_BAD_CERTIFICATE;
    const int ok = w && w->verify && ssl ? w->verify(secKitTlsOf(ssl), certs, count, &alert) : 0;
    OPENSSL_free(certs);
    // Only exactly 1 accepts; another value or a missing hook fails the handshake.
    if (ok != 1) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

void stateTrampoline(const SSL* ssl, int where, int ret) {
    const auto* w = static_cast<const SecKitTlsCtx*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (w && w->state)
        w->state(reinterpret_cast<const SecKitTls*>(ssl), where, ret);
}

// Without tickets, resumption up to TLS 1.2 goes by session id, and the id is what
// secKit_tlsSessionGet and secKit_tlsSessionSet carry.
constexpr uint64_t kClientOptions = SSL_OP_ALL | SSL_OP_NO_TICKET;
// Neither renegotiation with a server that cannot do it securely, nor a
// handshake without the extended master secret.
constexpr uint64_t kClientNever = SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_NO_EXTENDED_MASTER_SECRET;

}  // namespace

SecKitTlsCtx* secKit_tlsClientCtxNew(SecKitLib* lib, SecKitVerifyFn verify, SecKitStateFn state) {
    if (!verify)
        return nullptr;
    SSL_CTX* ctx = SSL_CTX_new_ex(secKitLibOf(lib), nullptr, TLS_client_method());
    if (!ctx)
        return nullptr;
    auto* w = static_cast<SecKitTlsCtx*>(OPENSSL_zalloc(sizeof(SecKitTlsCtx)));
    if (!w || SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_app_data(ctx, w) != 1) {
        OPENSSL_free(w);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    w->ctx = ctx;
    w->verify = verify;
    w->state = state;
    // Level 0 lifts the kit's minimums for key sizes and algorithms, which would otherwise stand
    // in the way of the oldest versions in the range above.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_options(ctx, kClientOptions);
    SSL_CTX_clear_options(ctx, kClientNever);
    // The null is the per-certificate callback, not needed because verifyTrampoline replaces the
    // whole check. secKit_tlsCtxInfo reports verifyPeer only when both flags are set.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verifyTrampoline, w);
    SSL_CTX_set_info_callback(ctx, stateTrampoline);
    return w;
}

SecKitTlsCtx* secKit_tlsServerCtxNew(SecKitLib* lib, SecKitCert* cert, SecKitPkey* key,
                                     SecKitStateFn state) {
    if (!cert || !key)
        return nullptr;
    SSL_CTX* ctx = SSL_CTX_new_ex(secKitLibOf(lib), nullptr, TLS_server_method());
    if (!ctx)
        return nullptr;
    auto* w = static_cast<SecKitTlsCtx*>(OPENSSL_zalloc(sizeof(SecKitTlsCtx)));
    const int bits = EVP_PKEY_get_bits(secKitEvpOf(key));
    // Set before the certificate is loaded, because the kit measures the certificate against the
    // level. Level 2 would refuse a 1024-bit RSA key, so bits = 1024 gives level 1 and bits = 2048
    // gives level 2.
    SSL_CTX_set_security_level(ctx, bits > 0 && bits < 2048 ? 1 : 2);
    SSL_CTX_set_options(ctx, SSL_OP_ALL);
    SSL_CTX_clear_options(ctx, kClientNever);
    if (!w || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_app_data(ctx, w) != 1 ||
        SSL_CTX_use_certificate(ctx, secKitX509Of(cert)) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, secKitEvpOf(key)) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        OPENSSL_free(w);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    w->ctx = ctx;
    w->state = state;
    w->server = 1;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_info_callback(ctx, stateTrampoline);
    return w;
}

void secKit_tlsCtxFree(SecKitTlsCtx* ctx) {
    if (!ctx)
        return;
    // This drops one reference: open connections keep the SSL_CTX alive, and its callbacks would
    // then read the wrapper freed below. Connections must therefore be freed first.
    SSL_CTX_free(ctx->ctx);
    OPENSSL_free(ctx);
}

int secKit_tlsCtxSetCiphers(SecKitTlsCtx* ctx, const char* list) {
    if (!ctx || !list)
        return 1;
    return SSL_CTX_set_cipher_list(ctx->ctx, list) == 1 ? 0 : 1;
}

int secKit_tlsCtxSetReleaseBuffers(SecKitTlsCtx* ctx, int on) {
    if (!ctx)
        return 1;
    if (on)
        SSL_CTX_set_mode(ctx->ctx, SSL_MODE_RELEASE_BUFFERS);
    else
        SSL_CTX_clear_mode(ctx->ctx, SSL_MODE_RELEASE_BUFFERS);
    return 0;
}

int secKit_tlsCtxInfo(const SecKitTlsCtx* ctx, SecKitTlsCtxInfo* info) {
    if (!ctx || !info)
        return 1;
    SSL_CTX* c = ctx->ctx;
    const uint64_t opts = SSL_CTX_get_options(c);
    info->minVersion = static_cast<int>(SSL_CTX_get_min_proto_version(c));
    info->maxVersion = static_cast<int>(SSL_CTX_get_max_proto_version(c));
    info->securityLevel = SSL_CTX_get_security_level(c);
    info->bugWorkarounds = (opts & SSL_OP_ALL) == SSL_OP_ALL ? 1 : 0;
    info->sessionTickets = (opts & SSL_OP_NO_TICKET) ? 0 : 1;
    info->legacyRenegotiation = (opts & SSL_OP_LEGACY_SERVER_CONNECT) ? 1 : 0;
    info->extendedMasterSecret = (opts & SSL_OP_NO_EXTENDED_MASTER_SECRET) ? 0 : 1;
    const int mode = SSL_CTX_get_verify_mode(c);
    info->verifyPeer = (mode & SSL_VERIFY_PEER) && (mode & SSL_VERIFY_FAIL_IF_NO_PEER_CERT) ? 1 : 0;
    return 0;
}

SecKitTls* secKit_tlsNew(SecKitTlsCtx* ctx) {
    if (!ctx)
        return nullptr;
    SSL* ssl = SSL_new(ctx->ctx);
    // The role is fixed here because secKit_tlsHandshake does not name a side, and
    // SSL_do_handshake fails on a connection without one.
    if (ssl && ctx->server)
        SSL_set_accept_state(ssl);
    else if (ssl)
        SSL_set_connect_state(ssl);
    return secKitTlsOf(ssl);
}

void secKit_tlsFree(SecKitTls* tls) { SSL_free(secKitSslOf(tls)); }

int secKit_tlsSetFd(SecKitTls* tls, int fd) {
    // The kit does not close fd when the connection is freed; it stays the caller's.
    return tls && SSL_set_fd(secKitSslOf(tls), fd) == 1 ? 0 : 1;
}

int secKit_tlsUseIdentity(SecKitTls* tls, SecKitCert* cert, SecKitPkey* key) {
    if (!tls || !cert || SSL_use_certificate(secKitSslOf(tls), secKitX509Of(cert)) != 1)
        return 1;
    // From here on the certificate is already set on the connection and stays there after a 2 (key
    // missing or refused) or a 3 (key of another certificate).
    if (!key)
        return 2;
    // The kit would refuse a key of another certificate as a key; it is a mismatch.
    if (X509_check_private_key(secKitX509Of(cert), secKitEvpOf(key)) != 1)
        return 3;
    if (SSL_use_PrivateKey(secKitSslOf(tls), secKitEvpOf(key)) != 1)
        return 2;
    return SSL_check_private_key(secKitSslOf(tls)) == 1 ? 0 : 3;
}

namespace {

// One handshake step's result: 1 done, -1 wants I/O, 0 failed.
int stepResult(SSL* ssl, int rc) {
    if (rc == 1)
        return 1;
    // SSL_get_error looks at the thread's error queue as well as rc, so it must follow the SSL
    // call at once and on the same thread.
    const int e = SSL_get_error(ssl, rc);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? -1 : 0;
}

}  // namespace

int secKit_tlsConnect(SecKitTls* tls) {
    return tls ? stepResult(secKitSslOf(tls), SSL_connect(secKitSslOf(tls))) : 0;
}

int secKit_tlsRead(SecKitTls* tls, void* buf, int len) {
    if (!tls || !buf || len <= 0)
        return -1;
    SSL* ssl = secKitSslOf(tls);
    const int rc = SSL_read(ssl, buf, len);
    if (rc > 0)
        return rc;
    // 0 means the peer closed with a close_notify. A read that would block gives -1 like an error,
    // so non-blocking callers need secKit_tlsRecv or secKit_tlsReadRaw.
    return SSL_get_error(ssl, rc) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

int secKit_tlsWrite(SecKitTls* tls, const void* buf, int len) {
    if (!tls || !buf || len <= 0)
        return -1;
    const int rc = SSL_write(secKitSslOf(tls), buf, len);
    return rc > 0 ? rc : -1;
}

int secKit_tlsAccept(SecKitTls* tls) {
    return tls ? stepResult(secKitSslOf(tls), SSL_accept(secKitSslOf(tls))) : 0;
}

namespace {

int ioResult(SSL* ssl, int rc) {
    if (rc > 0)
        return rc;
    switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    // A read can wait for writing and a write for reading, as handshake messages may have to move
    // first; secKit_tlsWantsWrite tells which. A blocked send is repeated with the same buffer and
    // length.
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return kSecKitTlsAgain;
    default:
        return -1;
    }
}

}  // namespace

int secKit_tlsRecv(SecKitTls* tls, void* buf, int len) {
    if (!tls || !buf || len <= 0)
        return -1;
    SSL* ssl = secKitSslOf(tls);
    return ioResult(ssl, SSL_read(ssl, buf, len));
}

int secKit_tlsSend(SecKitTls* tls, const void* buf, int len) {
    if (!tls || !buf || len <= 0)
        return -1;
    SSL* ssl = secKitSslOf(tls);
    return ioResult(ssl, SSL_write(ssl, buf, len));
}

int secKit_tlsWantsWrite(const SecKitTls* tls) {
    return tls && SSL_want_write(secKitSslOf(tls)) ? 1 : 0;
}

// These bytes are already decrypted inside the kit, so the socket may show nothing to read while
// data still waits.
int secKit_tlsPending(const SecKitTls* tls) { return tls ? SSL_pending(secKitSslOf(tls)) : 0; }

void secKit_tlsShutdown(SecKitTls* tls) {
    if (tls)
        SSL_shutdown(secKitSslOf(tls));
}

const char* secKit_tlsVersionName(const SecKitTls* tls) {
    return tls ? SSL_get_version(secKitSslOf(tls)) : "";
}

const char* secKit_tlsCipherName(const SecKitTls* tls) {
    const char* name = tls ? SSL_get_cipher_name(secKitSslOf(tls)) : nullptr;
    return name ? name : "";
}

const char* secKit_tlsStateName(const SecKitTls* tls) {
    return tls ? SSL_state_string_long(secKitSslOf(tls)) : "";
}

int secKit_tlsUsedExtendedMasterSecret(const SecKitTls* tls) {
    return tls && SSL_get_extms_support(const_cast<SSL*>(secKitSslOf(tls))) == 1 ? 1 : 0;
}

// ---- client sessions -----------------------------------------------------------------

int secKit_tlsSessionGet(const SecKitTls* tls, SecKitTlsSession* out) {
    if (!tls || !out)
        return 1;
    const SSL* ssl = secKitSslOf(tls);
    // The connection only lends its session, so nothing is freed here and the fields are copied
    // out.
    SSL_SESSION* s = SSL_get_session(ssl);
    if (!s)
        return 1;
    *out = SecKitTlsSession{};
    out->version = static_cast<uint32_t>(SSL_SESSION_get_protocol_version(s));
    unsigned int idLen = 0;
    const unsigned char* id = SSL_SESSION_get_id(s, &idLen);
    if (idLen > sizeof out->id)
        return 1;
    memcpy(out->id, id, idLen);
    out->idLen = idLen;
    const size_t mk = SSL_SESSION_get_master_key(s, out->masterKey, sizeof out->masterKey);
    out->masterKeyLen = static_cast<uint32_t>(mk);
    const SSL_CIPHER* c = SSL_SESSION_get0_cipher(s);
    out->suite = c ? SSL_CIPHER_get_protocol_id(c) : 0;
    out->extendedMasterSecret =
        SSL_get_extms_support(const_cast<SSL*>(ssl)) == 1 ? 1 : 0;
    return 0;
}

namespace {

// DER of the kit's session form, holding only what a client resumption needs.
void derLen(std::vector<unsigned char>& o, size_t n) {
    // Lengths below 128 take one byte, longer ones a marker and one or two bytes: 200 becomes 81
    // C8 and 300 becomes 82 01 2C. More than 65535 does not fit.
    if (n < 0x80) {
        o.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        o.push_back(0x81);
        o.push_back(static_cast<unsigned char>(n));
    } else {
        o.push_back(0x82);
        o.push_back(static_cast<unsigned char>(n >> 8));
        o.push_back(static_cast<unsigned char>(n));
    }
}
void derTlv(std::vector<unsigned char>& o, unsigned char tag, const unsigned char* v, size_t n) {
    o.push_back(tag);
    derLen(o, n);
    o.insert(o.end(), v, v + n);
}
void derInt(std::vector<unsigned char>& o, uint64_t v) {
    unsigned char b[9];
    int n = 0;
    // Fills b from its end, low byte first. The body runs at least once, so 0 still yields one
    // byte.
    do {
        b[8 - n++] = static_cast<unsigned char>(v);
        v >>= 8;
    } while (v && n < 8);
    // DER integers are signed, so a set top bit needs a zero byte in front: 128 goes out as 02 02
    // 00 80. The ninth byte of b is the room for it.
    if (b[9 - n] & 0x80)
        b[8 - n++] = 0;
    derTlv(o, 0x02, b + 9 - n, static_cast<size_t>(n));
}
void derExplicitInt(std::vector<unsigned char>& o, unsigned tag, uint64_t v) {
    std::vector<unsigned char> in;
    derInt(in, v);
    // 0xA0 marks a constructed context tag, so tag 13 gives AD; this one-byte form holds tag
    // numbers up to 30.
    derTlv(o, static_cast<unsigned char>(0xA0 | tag), in.data(), in.size());
}

}  // namespace

int secKit_tlsSessionSet(SecKitTls* tls, const SecKitTlsSession* s) {
    if (!tls || !s || s->idLen == 0 || s->idLen > sizeof s->id || s->masterKeyLen == 0 ||
        s->masterKeyLen > sizeof s->masterKey || (s->version >> 8) != 3)
        return 1;
    std::vector<unsigned char> body;
    // The kit's decoder fixes the order: format version, protocol version, suite, id, master key,
    // then the tagged fields with rising tags.
    derInt(body, 1);
    derInt(body, s->version);
    const unsigned char suite[2] = {static_cast<unsigned char>(s->suite >> 8),
                                    static_cast<unsigned char>(s->suite)};
    derTlv(body, 0x04, suite, 2);
    derTlv(body, 0x04, s->id, s->idLen);
    derTlv(body, 0x04, s->masterKey, s->masterKeyLen);
    // The session is dated from now, so the kit sees 7 * 86400 = 604800 seconds still to run,
    // whatever its real age.
    derExplicitInt(body, 1, static_cast<uint64_t>(time(nullptr)));
    derExplicitInt(body, 2, 7 * 86400);  // expiry is the cache's business, not the kit's
    if (s->extendedMasterSecret)
        derExplicitInt(body, 13, 1);     // the session flag of the extended master secret
    std::vector<unsigned char> der;
    derTlv(der, 0x30, body.data(), body.size());
    const unsigned char* p = der.data();
    SSL_SESSION* sess = d2i_SSL_SESSION(nullptr, &p, static_cast<long>(der.size()));
    secKit_cleanse(der.data(), der.size());
    secKit_cleanse(body.data(), body.size());
    if (!sess)
        return 1;
    // This has to come before the handshake, as the client offers the id in its first message. The
    // kit takes its own reference, hence the free below.
    const int ok = SSL_set_session(secKitSslOf(tls), sess);
    SSL_SESSION_free(sess);
    return ok == 1 ? 0 : 1;
}

int secKit_tlsSessionReused(const SecKitTls* tls) {
    return tls && SSL_session_reused(const_cast<SSL*>(secKitSslOf(tls))) == 1 ? 1 : 0;
}

int secKit_tlsHandshake(SecKitTls* tls) {
    return tls ? stepResult(secKitSslOf(tls), SSL_do_handshake(secKitSslOf(tls))) : 0;
}

int secKit_tlsRenegotiate(SecKitTls* tls) {
    // Only marks the renegotiation as due; a later secKit_tlsHandshake, read or write carries it
    // out.
    return tls && SSL_renegotiate(secKitSslOf(tls)) == 1 ? 0 : 1;
}

int secKit_tlsInHandshake(const SecKitTls* tls) {
    return tls && SSL_in_init(secKitSslOf(tls)) ? 1 : 0;
}

// secKit_tlsError hands out the kit's codes unchanged, so callers comparing with these constants
// rely on the equality.
static_assert(kSecKitErrSsl == SSL_ERROR_SSL && kSecKitErrWantRead == SSL_ERROR_WANT_READ);
static_assert(kSecKitErrWantWrite == SSL_ERROR_WANT_WRITE);
static_assert(kSecKitErrSyscall == SSL_ERROR_SYSCALL);
static_assert(kSecKitErrZeroReturn == SSL_ERROR_ZERO_RETURN);
static_assert(kSecKitErrWantConnect == SSL_ERROR_WANT_CONNECT);

int secKit_tlsError(const SecKitTls* tls, int rc) {
    // rc must be the unchanged result of the raw call just made on this connection; the mapped
    // results of the other functions would mislead the kit.
    return tls ? SSL_get_error(secKitSslOf(tls), rc) : kSecKitErrSsl;
}

int secKit_tlsReadRaw(SecKitTls* tls, void* buf, int len) {
    return tls && buf && len > 0 ? SSL_read(secKitSslOf(tls), buf, len) : -1;
}

int secKit_tlsWriteRaw(SecKitTls* tls, const void* buf, int len) {
    return tls && buf && len > 0 ? SSL_write(secKitSslOf(tls), buf, len) : -1;
}

int secKit_tlsSetCiphers(SecKitTls* tls, const char* list, int level0) {
    if (!tls || !list)
        return 1;
    SSL* ssl = secKitSslOf(tls);
    // Lowered before the list is set, since the level limits which ciphers can be used. A zero
    // level0 keeps the current level, and a list refused afterwards does not restore it.
    if (level0)
        SSL_set_security_level(ssl, 0);
    return SSL_set_cipher_list(ssl, list) == 1 ? 0 : 1;
}

int secKit_tlsSetVersions(SecKitTls* tls, int minVersion, int maxVersion) {
    if (!tls)
        return 1;
    SSL* ssl = secKitSslOf(tls);
    // The lower bound is set first and stays if the upper one is refused. 0 stands for the kit's
    // lowest or highest version.
    return SSL_set_min_proto_version(ssl, minVersion) == 1 &&
                   SSL_set_max_proto_version(ssl, maxVersion) == 1
               ? 0
               : 1;
}

int secKit_tlsVersion(const SecKitTls* tls) { return tls ? SSL_version(secKitSslOf(tls)) : 0; }

int secKit_tlsCipherBits(const SecKitTls* tls) {
    const SSL_CIPHER* c = tls ? SSL_get_current_cipher(secKitSslOf(tls)) : nullptr;
    return c ? SSL_CIPHER_get_bits(c, nullptr) : 0;
}

SecKitCert* secKit_tlsPeerCert(const SecKitTls* tls) {
    // The kit adds a reference for the caller, so the certificate outlives the connection and must
    // be released separately.
    return tls ? secKitCertOf(SSL_get1_peer_certificate(secKitSslOf(tls))) : nullptr;
}
