// The check of a TLS server's certificate for a client connection of vaultd:
// accepted only when it is the certificate the trust list holds for that
// connection's role and address, or for an SRST gateway the one of its list
// entry or one signed by an SRST authority; the 802_1x type goes by the
// authentication-server roots in "/flash0/sec/misc/authsrvroot*.cer".
//
// Each connection hands the check a verification view, registered by its TLS
// object before the handshake and removed before the view goes. The view's
// error record and summary are written only by the connection's set-up
// thread, which runs the handshake (and so this check); the registry has its
// own lock, held only to find a view.
#pragma once

#include <cstdint>

#include "sec_ctl.h"
#include "sec_kit.h"
#include "ssl_clnt_sock.h"

struct CtlRecord;
struct CtlTable;

struct SecVfyView {
    uint32_t appType;        // ClntProxyAppType
    char target[72];         // as the client asked for it
    char targetIp[20];       // the dotted address connected to
    char targetName[72];     // the DNS name of a named target, else empty
    char cipherList[100];    // proposed
    int tlsV1;               // 1 a TLSv1 connection, 0 SSLv3
    uint32_t errClass;       // the first error recorded
    uint32_t subcode;
    char desc[64];
    ClntProxyConnInfo info;  // filled for HTTPS
};

// Records an error unless one is already recorded (the first wins). The text
// is the given one, else for class SYS the errno text, else "n/a".
void clpSetClntErr(SecVfyView* v, uint32_t errClass, uint32_t subcode, const char* text);
void clpClearClntErr(SecVfyView* v);

int vfySrvr_register(const SecKitTls* tls, SecVfyView* view);   // 0, or 1 when full
void vfySrvr_unregister(const SecKitTls* tls);
// Puts srvr_cert_vfy into the resources' verify slot.
void vfySrvr_install();

// The kit's verify callback: 1 accepts, 0 rejects with *alert set.
int srvr_cert_vfy(SecKitTls* tls, SecKitCert* const* chain, int count, int* alert);
int sccp_cert_vfy(SecVfyView* v, const SecKitCert* cert);
int capf_cert_vfy(SecVfyView* v, const SecKitCert* cert);
int https_cert_vfy(SecVfyView* v, const SecKitCert* cert);

enum SecVfyKind : int { SEC_VFY_HVM = 2, SEC_VFY_SRST = 3, SEC_VFY_CAPF = 4, SEC_VFY_HTTPS = 5 };
// 0 when the received certificate equals the stored one (a trust-list
// record's certificate value, or an SRST entry's): compared by their whole
// DER bytes; else 50 with the error recorded.
int verifyCertHash(SecVfyView* v, const SecKitCert* rcvd, int kind, const CtlRecord* rec,
                   const SrstMatch* srst);

// Lookups in a table held under the trust list's read lock. The role filter
// (null: any record) lets a caller skip records of another role or address.
using CtlRecordFilter = bool (*)(const CtlRecord& rec, const void* ctx);
const CtlRecord* getSubjectCTLentry(const CtlTable& t, const SecKitCert* cert,
                                    CtlRecordFilter keep = nullptr, const void* ctx = nullptr);
const CtlRecord* getCTLentryByDN(const CtlTable& t, const char* issuerDn, size_t dnLen,
                                 const unsigned char* serial, size_t serialLen,
                                 CtlRecordFilter keep = nullptr, const void* ctx = nullptr);
const CtlRecord* getCTLentryByCert(const CtlTable& t, const SecKitCert* cert,
                                   CtlRecordFilter keep = nullptr, const void* ctx = nullptr);
const CtlRecord* getCTLentryByRoleAndDN(const CtlTable& t, uint32_t role, const char* dn,
                                        size_t len);
const CtlRecord* getIssuerCTLentry(const SecKitCert* cert, uint32_t subjectRole);

// "cn=..;ou=..;o=.." of the subject (which 0) or issuer (1): 0, or 1 with an
// empty result ("buf too small", "null arg"); *len in: room, out: length.
int getDNfromCert(const SecKitCert* cert, int which, char* buf, int* len);
// The first CN, O or OU value: 0, else 10001.
int getDNpart(const SecKitCert* cert, int which, const char* part, char* value, int* len);

void clpSaveSrvrCertInfo(const SecKitCert* cert, SecVfyView* v);
void sslPrintCert(const SecKitCert* cert, int detail);
