// The kit adapter: the security code's one way into the crypto and TLS kit
// (OpenSSL 3). Nothing else includes the kit's headers; its objects cross
// this line only as the opaque types below. Status results are 0 for success
// and 1 for failure unless said otherwise; the kit's own error stays in its
// error queue for secKit_errGet and print_ssl_lib_err.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- memory -------------------------------------------------------------------
// Every allocation of the kit goes through these once set; they must be set
// before the kit allocates anything (0, or 1 when it is too late).
using SecKitMallocFn = void* (*)(size_t num, const char* file, int line);
using SecKitReallocFn = void* (*)(void* ptr, size_t num, const char* file, int line);
using SecKitFreeFn = void (*)(void* ptr, const char* file, int line);
int secKit_setMemFunctions(SecKitMallocFn m, SecKitReallocFn r, SecKitFreeFn f);

void* secKit_malloc(size_t num);              // from the kit's allocator
void secKit_free(void* ptr);
void secKit_clearFree(void* ptr, size_t num); // cleared, then freed
void secKit_cleanse(void* ptr, size_t num);   // never optimised away

const char* secKit_version();                 // the kit's version text

// ---- errors -------------------------------------------------------------------
// A kit error packed as lib << 24 | func << 12 | reason. The kit has no
// function codes, so func is 0; reasons above 4095 keep their low 12 bits.
uint32_t secKit_errGet();                      // takes the oldest queued error; 0 when none
uint32_t secKit_errPeekLast();                 // the newest, left queued; 0 when none
void secKit_errClear();
inline uint32_t secKit_errLib(uint32_t packed) { return packed >> 24; }
inline uint32_t secKit_errFunc(uint32_t packed) { return (packed >> 12) & 0xFFFu; }
inline uint32_t secKit_errReason(uint32_t packed) { return packed & 0xFFFu; }

// ---- random bytes ---------------------------------------------------------------
int secKit_randBytes(unsigned char* out, size_t num);

// ---- digests --------------------------------------------------------------------
enum SecKitDigest : int { SEC_KIT_MD5 = 1, SEC_KIT_SHA1 = 2, SEC_KIT_SHA256 = 3 };
constexpr unsigned kSecKitMd5Len = 16;
constexpr unsigned kSecKitSha1Len = 20;
constexpr unsigned kSecKitMaxDigestLen = 64;

// out holds kSecKitMaxDigestLen bytes; *outLen the digest's length.
int secKit_digest(SecKitDigest alg, const void* data, size_t len, unsigned char* out,
                  unsigned* outLen);

// Stepwise: new, update as often as needed, final (once), free.
struct SecKitMd;
SecKitMd* secKit_mdNew(SecKitDigest alg);    // null for an unknown algorithm
void secKit_mdFree(SecKitMd* md);
int secKit_mdUpdate(SecKitMd* md, const void* data, size_t len);
int secKit_mdFinal(SecKitMd* md, unsigned char* out, unsigned* outLen);  // out as above

// ---- block ciphers ----------------------------------------------------------------
enum SecKitCipherAlg : int { SEC_KIT_AES128_CBC = 1, SEC_KIT_AES128_ECB = 2, SEC_KIT_DES_EDE3_CBC = 3 };
struct SecKitCipher;

// New, then setup (algorithm and direction), then key (key and IV of the
// lengths setup gives), then update and final; PKCS#5 padding.
SecKitCipher* secKit_cipherNew();
void secKit_cipherFree(SecKitCipher* c);
int secKit_cipherSetup(SecKitCipher* c, SecKitCipherAlg alg, int encrypt);
int secKit_cipherIvLen(const SecKitCipher* c);
int secKit_cipherKeyLen(const SecKitCipher* c);
int secKit_cipherKey(SecKitCipher* c, const unsigned char* key, const unsigned char* iv);
// out has room for inLen plus one block.
int secKit_cipherUpdate(SecKitCipher* c, unsigned char* out, int* outLen, const unsigned char* in,
                        int inLen);
int secKit_cipherFinal(SecKitCipher* c, unsigned char* out, int* outLen);
// Padding on (the default after setup) or off: off, update takes whole
// blocks only and the chaining runs on from one update to the next.
int secKit_cipherSetPadding(SecKitCipher* c, int on);

// ---- algorithm-test primitives ------------------------------------------------------
// One SHA-1 compression of a 64-byte block into state (no padding, no
// length): the G function of the FIPS 186 generator.
int secKit_sha1Compress(uint32_t state[5], const unsigned char block[64]);
// HMAC under key; out holds kSecKitMaxDigestLen bytes.
int secKit_hmac(SecKitDigest alg, const void* key, size_t keyLen, const void* data, size_t len,
                unsigned char* out, unsigned* outLen);

// ---- library context ----------------------------------------------------------------
// The TLS contexts and the objects they use come from one library context.
struct SecKitLib;
SecKitLib* secKit_libNew();
void secKit_libFree(SecKitLib* lib);
// Mixes len bytes into the context's primary generator as additional input
// (they add to its state and never replace its own seeding): 0, else -1.
int secKit_libMixRandom(SecKitLib* lib, const void* data, size_t len);
// Every draw of the context's generators made by filter, which fills out
// with len bytes (normally through secKit_libRandomDraw) and returns 0;
// anything else fails the draw. Set once, before the context's first draw.
// 0, else -1.
using SecKitRandFilter = int (*)(unsigned char* out, size_t len);
int secKit_libSetRandomFilter(SecKitLib* lib, SecKitRandFilter filter);
// Inside a filter: bytes of the kit's generator behind the context being
// drawn for (what secKit_libMixRandom mixed into); elsewhere the kit's
// default generator. 0, else -1.
int secKit_libRandomDraw(unsigned char* out, size_t len);

// ---- certificates and keys ------------------------------------------------------------
// Counted references: FromDer gives one, Ref adds one (and returns its
// argument), Free drops one; the object goes with the last.
struct SecKitCert;
struct SecKitPkey;

// DER X.509; null when it does not parse. lib may be null (the kit's own).
SecKitCert* secKit_certFromDer(SecKitLib* lib, const unsigned char* der, size_t len);
SecKitCert* secKit_certRef(SecKitCert* cert);
void secKit_certFree(SecKitCert* cert);
// Digest of the certificate's DER encoding (e.g. its MD5 fingerprint).
int secKit_certDigest(const SecKitCert* cert, SecKitDigest alg, unsigned char* out,
                      unsigned* outLen);
// The serial number's bytes (big-endian, without a sign byte), valid while
// the certificate is.
int secKit_certSerial(const SecKitCert* cert, const unsigned char** bytes, size_t* len);
enum SecKitName : int { SEC_KIT_SUBJECT = 0, SEC_KIT_ISSUER = 1 };
// The name as one line ("/C=US/O=Example/CN=x"), cut to fit size; the
// length of the whole line, or -1.
int secKit_certNameLine(const SecKitCert* cert, SecKitName which, char* buf, size_t size);
// Validity in seconds since the epoch (UTC).
int secKit_certValidity(const SecKitCert* cert, int64_t* notBefore, int64_t* notAfter);
// The key-usage bits as the first byte of the extension's bit string holds
// them (digitalSignature 0x80 .. keyCertSign 0x04, cRLSign 0x02): 1 when the
// extension is present, 0 when absent.
constexpr uint32_t kSecKitKuKeyCertSign = 0x04;
int secKit_certKeyUsage(const SecKitCert* cert, uint32_t* bits);
// Basic constraints: 1 when present (with its CA flag in *isCA), 0 when absent.
int secKit_certBasicConstraints(const SecKitCert* cert, int* isCA);
// 0 when the two names are equal (X.509 name comparison), else 1.
int secKit_certNamesEqual(const SecKitCert* a, SecKitName whichA, const SecKitCert* b,
                          SecKitName whichB);
// The first attribute of the name of type "CN", "O" or "OU" as UTF-8, cut
// to fit size; its whole length, or -1 when there is none.
int secKit_certNamePart(const SecKitCert* cert, SecKitName which, const char* part, char* buf,
                        size_t size);
// 1 when the two certificates have the same DER bytes, else 0.
int secKit_certSameDer(const SecKitCert* a, const SecKitCert* b);
// The version (1, 2 or 3; 0 when unknown) and the signature's digest and
// key algorithm short names ("SHA1", "RSA", ...; "" when unknown).
int secKit_certVersion(const SecKitCert* cert);
int secKit_certSigAlgs(const SecKitCert* cert, const char** digest, const char** key);

// DER PKCS#1 RSAPrivateKey; null for anything else (PKCS#8 included).
SecKitPkey* secKit_pkeyFromRsaDer(SecKitLib* lib, const unsigned char* der, size_t len);
SecKitPkey* secKit_pkeyRef(SecKitPkey* key);
void secKit_pkeyFree(SecKitPkey* key);
// 1 when key is the private key of the certificate's public key, else 0.
int secKit_certMatchesKey(const SecKitCert* cert, const SecKitPkey* key);

// ---- RSA public keys ------------------------------------------------------------------
// From the big-endian modulus and public exponent; from a DER PKCS#1
// RSAPublicKey; a new reference of a certificate's key (null unless RSA).
SecKitPkey* secKit_rsaPubFromModExp(SecKitLib* lib, const unsigned char* n, size_t nLen,
                                    const unsigned char* e, size_t eLen);
SecKitPkey* secKit_rsaPubFromDer(SecKitLib* lib, const unsigned char* der, size_t len);
SecKitPkey* secKit_certPubkey(const SecKitCert* cert);
int secKit_pkeyIsRsa(const SecKitPkey* key);           // 1 or 0
int secKit_pkeySize(const SecKitPkey* key);            // the modulus in bytes, 0 when unknown
// The RSA public-key operation on sig (as long as the modulus or shorter)
// with PKCS#1 v1.5 type-1 padding removed: the payload in out, whose room
// *outLen gives (at least the modulus) and then its length. 1 when the
// padding is wrong or the key fails.
int secKit_rsaPublicRecover(const SecKitPkey* key, const unsigned char* sig, size_t sigLen,
                            unsigned char* out, size_t* outLen);
// A PKCS#1 v1.5 signature with its DigestInfo over data: 0 verified, 1 not.
int secKit_rsaVerify(const SecKitPkey* key, SecKitDigest alg, const void* data, size_t len,
                     const unsigned char* sig, size_t sigLen);
// 0 when the certificate's signature verifies with key, else 1.
int secKit_certVerifiedBy(const SecKitCert* cert, const SecKitPkey* key);
// The RSA private-key operation on in (as long as the modulus) with PKCS#1
// v1.5 type-2 padding removed: the plain bytes in out, whose room *outLen
// gives (at least the modulus) and then their length. 1 when the padding is
// wrong or the key fails; the kit's error queue is then empty.
int secKit_rsaPrivateDecrypt(SecKitPkey* key, const unsigned char* in, size_t inLen,
                             unsigned char* out, size_t* outLen);
// PKCS#1 v1.5 signature of a digest of alg (the kit wraps it in its
// DigestInfo); sig holds secKit_pkeySize bytes, *sigLen gets the length.
int secKit_rsaSignDigest(SecKitPkey* key, SecKitDigest alg, const unsigned char* dgst,
                         unsigned dgstLen, unsigned char* sig, size_t* sigLen);

// ---- key pairs, requests and PKCS#12 (the certificate programs) ----------------------
// Outputs of kind "der" are new buffers of secKit_malloc: release them with
// secKit_clearFree (they may hold key material).
// An RSA key pair of bits with public exponent 65537 from the context's
// generator; null on failure.
SecKitPkey* secKit_rsaGenerate(SecKitLib* lib, int bits);
enum SecKitKeyForm : int { SEC_KIT_SPKI = 1, SEC_KIT_PKCS8 = 2 };
// The key as DER SubjectPublicKeyInfo or PKCS#8 PrivateKeyInfo: 0, else -1.
int secKit_pkeyToDer(const SecKitPkey* key, SecKitKeyForm form, unsigned char** der,
                     size_t* len);
// The certificate's DER: 0, else -1.
int secKit_certToDer(const SecKitCert* cert, unsigned char** der, size_t* len);
// DER PKCS#8 PrivateKeyInfo (unencrypted) or SubjectPublicKeyInfo of RSA; null otherwise.
SecKitPkey* secKit_pkeyFromPkcs8Der(SecKitLib* lib, const unsigned char* der, size_t len);
SecKitPkey* secKit_pkeyFromSpkiDer(SecKitLib* lib, const unsigned char* der, size_t len);
// The eight components of an RSA private key in PKCS#1 order (n, e, d, p, q,
// d mod p-1, d mod q-1, q^-1 mod p) as big-endian magnitudes: 0, else -1
// (nothing left allocated).
struct SecKitBytes {
    unsigned char* data;
    size_t len;
};
constexpr int kSecKitRsaParts = 8;
int secKit_rsaComponents(const SecKitPkey* key, SecKitBytes parts[kSecKitRsaParts]);
void secKit_bytesClear(SecKitBytes* parts, int count);  // cleared, freed, zeroed
// The name as "c=US, o=Example, cn=x": short labels in lower case (the dotted
// OID for an unnamed type), the attributes in their DER order, ", " between,
// control bytes shown as "?"; cut to fit size. The whole length, or -1.
int secKit_certNameText(const SecKitCert* cert, SecKitName which, char* buf, size_t size);

// PKCS#10 requests: new, subject attributes, key and extensions, signature, DER.
struct SecKitCsr;
SecKitCsr* secKit_csrNew(SecKitLib* lib);
void secKit_csrFree(SecKitCsr* csr);
enum SecKitStrTag : int { SEC_KIT_PRINTABLE = 19, SEC_KIT_IA5 = 22 };
// Appends one attribute (dotted OID) to the subject: 0; 1 when the value does
// not fit the string type (or is longer than maxLen); -1 on another failure.
int secKit_csrAddName(SecKitCsr* csr, const char* oid, SecKitStrTag tag, const char* value,
                      size_t maxLen);
// The public key (of key) and, when extDer is set, the DER Extensions as a
// PKCS#9 extension request: 0; 1 when extDer does not parse; -1 otherwise.
int secKit_csrSetKey(SecKitCsr* csr, const SecKitPkey* key, const unsigned char* extDer,
                     size_t extLen);
// SHA-1 with RSA: 0, else the kit's packed error (or -1).
int secKit_csrSign(SecKitCsr* csr, SecKitPkey* key);
int secKit_csrToDer(const SecKitCsr* csr, unsigned char** der, size_t* len);
// The DER of the request's subject name alone.
int secKit_csrSubjectToDer(const SecKitCsr* csr, unsigned char** der, size_t* len);

// The subject from its DER Name: 0, else 1.
int secKit_csrSetSubjectDer(SecKitCsr* csr, const unsigned char* der, size_t len);
// The PKCS#9 challengePassword attribute: 0, else -1.
int secKit_csrAddChallenge(SecKitCsr* csr, const char* password);
// Signed with alg (SEC_KIT_MD5 or SEC_KIT_SHA1) and RSA: 0, else -1.
int secKit_csrSignWith(SecKitCsr* csr, SecKitPkey* key, SecKitDigest alg);
// A self-signed certificate of the request's subject and key, serial 0 (one
// byte 0x00), valid from an hour ago for days, signed with alg; null on failure.
SecKitCert* secKit_csrSelfSigned(const SecKitCsr* csr, SecKitPkey* key, SecKitDigest alg,
                                 int days);

// ---- SCEP messages ---------------------------------------------------------------------
constexpr unsigned kSecKitScepNonceLen = 16;
// A PKCSReq: the request's DER in an EnvelopedData to recipient (3DES-CBC),
// in a SignedData by signer and key with digest alg whose signed attributes
// carry messageType "19", transId and the sender nonce. der as above: 0, else -1.
int secKit_scepPkcsReq(SecKitLib* lib, const unsigned char* csrDer, size_t csrLen,
                       const SecKitCert* recipient, const SecKitCert* signer, SecKitPkey* key,
                       SecKitDigest alg, const char* transId,
                       const unsigned char nonce[kSecKitScepNonceLen], unsigned char** der,
                       size_t* len);
struct SecKitScepRep {
    char messageType[8];
    char transactionId[128];
    int pkiStatus;  // -1: absent
    int failInfo;   // -1: absent
    int hasSenderNonce;
    unsigned char senderNonce[kSecKitScepNonceLen];
    int hasRecipientNonce;
    unsigned char recipientNonce[kSecKitScepNonceLen];
    int certCount;
};
constexpr int kSecKitScepMalformed = 1;  // not a SignedData of one signer, or no messageType
constexpr int kSecKitScepBadSigner = 2;  // not signed by trusted, or the signature fails
constexpr int kSecKitScepEnvelope = 3;   // a success whose envelope does not open to key
// A CertRep: its one signer must be trusted and its signature verify; then
// its attributes. With pkiStatus 0 and max > 0, the envelope is opened with
// key (ours: the certificate it was encrypted to, or null) and its
// certificates given as new references (rep->certCount of them). 0, else the
// codes above.
int secKit_scepCertRep(SecKitLib* lib, const unsigned char* der, size_t len,
                       const SecKitCert* trusted, const SecKitCert* ours, SecKitPkey* key,
                       SecKitScepRep* rep, SecKitCert** certs, int max);
// The context also gets the kit's legacy algorithms (DES-CBC envelopes): 0, else -1.
int secKit_libLoadLegacy(SecKitLib* lib);

// The certificates of a DER PKCS#7 SignedData (a degenerate one, as a CA
// sends its chain), in their order: their count (at most max, each a new
// reference in out), or -1 when it does not parse or holds more than max.
int secKit_pkcs7Certs(SecKitLib* lib, const unsigned char* der, size_t len, SecKitCert** out,
                      int max);

// A PKCS#12 file of the certificate, its key and the extra certificates,
// with the kit's default algorithms; the kit forms the BMPString password
// from pass itself. 0, else -1.
int secKit_pkcs12Export(SecKitLib* lib, const char* pass, const SecKitCert* cert,
                        const SecKitPkey* key, const SecKitCert* const* extra, int extraCount,
                        unsigned char** der, size_t* len);

// ---- TLS -------------------------------------------------------------------------------
struct SecKitTlsCtx;
struct SecKitTls;

// The server's chain as the kit received it, server certificate first (the
// objects are the kit's, valid during the call). 1 accepts; 0 rejects, the
// kit then ends the handshake with an alert of its own (alert is what the
// hook would have sent).
using SecKitVerifyFn = int (*)(SecKitTls* tls, SecKitCert* const* chain, int count, int* alert);
// Every state change, alert and exit of a handshake: where is a set of
// kSecKitTls* bits, ret the kit's value (an alert: level << 8 | description).
using SecKitStateFn = void (*)(const SecKitTls* tls, int where, int ret);
constexpr int kSecKitTlsLoop = 0x01;
constexpr int kSecKitTlsExit = 0x02;
constexpr int kSecKitTlsRead = 0x04;
constexpr int kSecKitTlsWrite = 0x08;
constexpr int kSecKitTlsAlert = 0x4000;
constexpr int kSecKitTlsConnect = 0x1000;
constexpr int kSecKitTlsAccept = 0x2000;
constexpr int kSecKitTlsHandshakeStart = 0x10;
constexpr int kSecKitTlsHandshakeDone = 0x20;

// The client context: TLS 1.0 to 1.2 (not 1.3: it renegotiates nothing and
// resumes by ticket, not by session id), the kit's bug workarounds, no
// session tickets (sessions resume by id), no renegotiation with servers
// that do not support it securely, the extended master secret kept, and the
// server always verified through verify (which must not be null). Security
// level 0: a 1.0 or 1.1 server signs with MD5+SHA-1 and the null suites of
// the authenticated mode have no strength; servers are pinned by their
// certificate, not by the algorithms of a chain.
SecKitTlsCtx* secKit_tlsClientCtxNew(SecKitLib* lib, SecKitVerifyFn verify, SecKitStateFn state);
void secKit_tlsCtxFree(SecKitTlsCtx* ctx);
// A kit cipher list ("AES128-SHA:AES256-SHA"); 1 when the kit takes no
// suite of it, and the context keeps its list.
int secKit_tlsCtxSetCiphers(SecKitTlsCtx* ctx, const char* list);
// Connections made afterwards free their read and write buffers while idle
// (on 1) or keep them (0); 1 for a null context.
int secKit_tlsCtxSetReleaseBuffers(SecKitTlsCtx* ctx, int on);

struct SecKitTlsCtxInfo {
    int minVersion;              // 0x0301 TLS 1.0 .. 0x0303 TLS 1.2
    int maxVersion;
    int securityLevel;
    int bugWorkarounds;          // 1: all of the kit's
    int sessionTickets;          // 1: offered
    int legacyRenegotiation;     // 1: with servers lacking secure renegotiation
    int extendedMasterSecret;    // 1: offered
    int verifyPeer;              // 1: the server must present a certificate that verify accepts
};
int secKit_tlsCtxInfo(const SecKitTlsCtx* ctx, SecKitTlsCtxInfo* info);

// The server context of the TLS server proxy, presenting one identity
// (cert and key; the context keeps references of its own): TLS 1.2 and 1.3
// only, the kit's bug workarounds, never renegotiation with a client lacking
// secure renegotiation, the extended master secret kept, no client
// certificate asked for. Security level 2, or 1 for an RSA key below 2048
// bits (level 2 refuses to load a 1024-bit identity). Null when the kit
// refuses the identity or the pair does not match.
SecKitTlsCtx* secKit_tlsServerCtxNew(SecKitLib* lib, SecKitCert* cert, SecKitPkey* key,
                                     SecKitStateFn state);

// One connection of a context, on a connected socket.
SecKitTls* secKit_tlsNew(SecKitTlsCtx* ctx);
void secKit_tlsFree(SecKitTls* tls);
int secKit_tlsSetFd(SecKitTls* tls, int fd);
// The client identity for this connection: 0, or 1 certificate refused,
// 2 key refused, 3 key and certificate do not match. The connection holds
// references of its own.
int secKit_tlsUseIdentity(SecKitTls* tls, SecKitCert* cert, SecKitPkey* key);
// 1 handshake done; 0 failed (the kit's error queued); -1 not done yet (a
// non-blocking socket wants to read or write).
int secKit_tlsConnect(SecKitTls* tls);
// Bytes moved, 0 at the peer's close, -1 on error or when it would block.
int secKit_tlsRead(SecKitTls* tls, void* buf, int len);
int secKit_tlsWrite(SecKitTls* tls, const void* buf, int len);
void secKit_tlsShutdown(SecKitTls* tls);
// A connection of a server context: the handshake on a (non-blocking)
// socket, as secKit_tlsConnect.
int secKit_tlsAccept(SecKitTls* tls);
// Non-blocking transfer: bytes moved, 0 at the peer's close, kSecKitTlsAgain
// when the socket must become readable or writable first (a write is then
// retried with the same bytes), -1 on error.
constexpr int kSecKitTlsAgain = -2;
int secKit_tlsRecv(SecKitTls* tls, void* buf, int len);
int secKit_tlsSend(SecKitTls* tls, const void* buf, int len);
// 1 when the last call that returned -1 or kSecKitTlsAgain waits for the
// socket to become writable (else readable).
int secKit_tlsWantsWrite(const SecKitTls* tls);
// Decrypted bytes already held by the connection: select() will not show them.
int secKit_tlsPending(const SecKitTls* tls);
// The kit's texts: protocol ("TLSv1.2"), suite ("AES128-SHA"), handshake state.
const char* secKit_tlsVersionName(const SecKitTls* tls);
const char* secKit_tlsCipherName(const SecKitTls* tls);
const char* secKit_tlsStateName(const SecKitTls* tls);
// 1 when the handshake used the extended master secret.
int secKit_tlsUsedExtendedMasterSecret(const SecKitTls* tls);

// ---- TLS client sessions and renegotiation (the client proxy and its cache) ----------
// What resuming a session by id needs: the protocol version word (0x0301 ..
// 0x0303), the id, the master secret, the suite's two-byte id and whether the
// extended master secret was used (the kit refuses a resumption whose suite
// or extended-master-secret use differs from the original handshake's).
struct SecKitTlsSession {
    uint32_t version;
    unsigned char id[32];
    uint32_t idLen;
    unsigned char masterKey[48];
    uint32_t masterKeyLen;
    uint16_t suite;
    uint8_t extendedMasterSecret;
};
// The connection's current session: 0, or 1 when it has none.
int secKit_tlsSessionGet(const SecKitTls* tls, SecKitTlsSession* out);
// Offers s for resumption at the next handshake: 0, or 1 when the kit
// refuses it (lengths out of range, a version it does not speak).
int secKit_tlsSessionSet(SecKitTls* tls, const SecKitTlsSession* s);
// 1 when the finished handshake resumed the session offered.
int secKit_tlsSessionReused(const SecKitTls* tls);
// Non-blocking handshake step: 1 done, -1 wants I/O, 0 failed.
int secKit_tlsHandshake(SecKitTls* tls);
// Asks for a client-initiated renegotiation (done by the next handshake
// steps): 0, or 1 refused by the kit.
int secKit_tlsRenegotiate(SecKitTls* tls);
// 1 while a handshake (the first, or a renegotiation) is running.
int secKit_tlsInHandshake(const SecKitTls* tls);
// The kit's error class of the last call on the connection whose result was
// rc: the kSecKitErr* values below.
enum SecKitTlsErr : int {
    kSecKitErrNone = 0,
    kSecKitErrSsl = 1,
    kSecKitErrWantRead = 2,
    kSecKitErrWantWrite = 3,
    kSecKitErrSyscall = 5,
    kSecKitErrZeroReturn = 6,
    kSecKitErrWantConnect = 7,
};
int secKit_tlsError(const SecKitTls* tls, int rc);
// Raw kit calls of the client proxy: SSL_read / SSL_write results (bytes, or
// 0 / negative with secKit_tlsError telling why).
int secKit_tlsReadRaw(SecKitTls* tls, void* buf, int len);
int secKit_tlsWriteRaw(SecKitTls* tls, const void* buf, int len);
// Cipher list of one connection; 1 when the kit takes no suite of it.
// Security level 0 for this connection only when level0 is 1.
int secKit_tlsSetCiphers(SecKitTls* tls, const char* list, int level0);
// Protocol range of one connection (0x0301 .. 0x0303).
int secKit_tlsSetVersions(SecKitTls* tls, int minVersion, int maxVersion);
// The protocol version word of the connection (0x0301 ..), 0 before a handshake.
int secKit_tlsVersion(const SecKitTls* tls);
// Bits of the negotiated suite's key.
int secKit_tlsCipherBits(const SecKitTls* tls);
// A new reference of the server's certificate (release with secKit_certFree).
SecKitCert* secKit_tlsPeerCert(const SecKitTls* tls);

// ---- RSA key generation with progress (the CAPF client) -------------------------------
// Called as the kit searches for primes; 0 stops the generation.
using SecKitProgressFn = int (*)(void* arg);
// An RSA key pair of bits made of primes (2 or 3) primes, public exponent
// 65537; null when refused, failed or stopped by progress (which may be null).
SecKitPkey* secKit_rsaGenerateEx(SecKitLib* lib, int bits, int primes, SecKitProgressFn progress,
                                 void* arg);
// The key as DER PKCS#1 RSAPublicKey (priv 0) or RSAPrivateKey (priv 1) in a
// new buffer of secKit_malloc (release with secKit_clearFree): 0, else -1.
int secKit_rsaToPkcs1Der(const SecKitPkey* key, int priv, unsigned char** der, size_t* len);
// PKCS#1 v1.5 type-2 encryption with the public key; out holds
// secKit_pkeySize bytes, *outLen gets the length: 0, else -1.
int secKit_rsaPublicEncrypt(const SecKitPkey* key, const unsigned char* in, size_t inLen,
                            unsigned char* out, size_t* outLen);
// The RSA private-key operation on in (at most the modulus less 11 bytes)
// with PKCS#1 v1.5 type-1 padding (the raw "encryption"); out holds
// secKit_pkeySize bytes, *outLen gets the length: 0, else -1.
int secKit_rsaPrivateEncrypt(SecKitPkey* key, const unsigned char* in, size_t inLen,
                             unsigned char* out, size_t* outLen);
