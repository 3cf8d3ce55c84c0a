// libkeysmith: the user certificate's key pair and request, its import, the
// authentication-server CA certificates, certificate summaries and PKCS#12
// exports, over the certificate store on flash. Every function returns a
// status (certs_status.h, or the negative codes given with it); none keeps
// state between calls but the CSR generation status. Not re-entrant on the
// store: callers run one operation on the same files at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "certs_status.h"
#include "certs_types.h"
#include "sec_kit.h"

// ---- the store ----
#define KS_USR_KEY_BASE "/flash0/sec/usr/keys/phoneKey"
#define KS_USR_PUB KS_USR_KEY_BASE ".pub"
#define KS_USR_PVT8 KS_USR_KEY_BASE ".pvtPKCS8"
#define KS_USR_PVT1 KS_USR_KEY_BASE ".pvtPKCS1"
#define KS_USR_PFX KS_USR_KEY_BASE ".pfx"
#define KS_USR_CSR "/flash0/sec/usr/misc/phone.csr"
#define KS_USR_PENDING "/flash0/sec/usr/misc/CERT_INSTALL_PENDING"
#define KS_USR_CA_WAITING "/flash0/sec/usr/misc/root.cer"
#define KS_USR_CERT "/flash0/sec/usr/certs/phone.cer"
#define KS_USR_ROOT "/flash0/sec/usr/certs/root.cer"
#define KS_AUTH_DIR "/flash0/sec/misc"
#define KS_AUTH_PREFIX "authsrvroot"
#define KS_AUTH_FIRST "/flash0/sec/misc/authsrvroot.cer"
#define KS_MIC_CERT "/flash0/sec/mic/certs/phone.cer"
#define KS_MIC_ROOT "/flash0/sec/mic/certs/root.cer"
#define KS_MIC_CA "/flash0/sec/mic/certs/mic_ca.cer"
#define KS_MIC_KEY "/flash1/dovrCert/keys/phoneKey.pvtPKCS8"
#define KS_MIC_PFX "/flash0/sec/mic/keys/phoneKey.pfx"
#define KS_LSC_CERT "/flash0/sec/lsc0/phone.crt"
#define KS_LSC_KEY "/flash0/sec/lsc0/phoneKey.pvt"
#define KS_LSC_ROOT "/flash0/sec/lsc0/root.cer"
#define KS_LSC_PFX "/flash0/sec/lsc0/keys/phoneKey.pfx"
#define KS_EXTN_FILE "/flash1/dovrCert/misc/phone_extn.ber"
#define KS_MFG_CA "/htdocs/varloCA.cer"
#define KS_MFG_ROOT "/htdocs/varloRoot.cer"

constexpr int kKsMaxAuthCerts = 10;
constexpr int kKsCertTypes = 6;

// Tests: a folder that stands for "/" under every store path (null: "/"),
// the log's sink (null: syslog) and the platform's certificate-generation
// status (null: the platform library's record).
using KsLogSink = void (*)(int priority, const char* text);
using KsGenStatusFn = int (*)(uint32_t value);
void keysmith_setStoreRoot(const char* root);
void keysmith_setLogSink(KsLogSink sink);
void keysmith_setGenStatusFn(KsGenStatusFn fn);
// Tests: where the continuous test draws the generators' bytes from (null:
// the kit's generator of the context); see sec_rng.h for its error file and
// restart.
using KsRandSource = int (*)(unsigned char* out, unsigned int len);
void keysmith_setRandomSource(KsRandSource source);
// The store path of an absolute path under the root; out holds size bytes.
const char* keysmith_path(const char* abs, char* out, size_t size);

// ---- the library context ----
struct KsApp {
    SecKitLib* lib;
};
int csr_app_init(KsApp* app);
int cleanup_csr_app(KsApp* app);

// ---- user CSR and user certificate ----
int generateCSR(CsrRequest req);
int genPKCS10CSR(CsrRequest req);
int getUserCSRData(char** text);
int IsCertificateInstallationComplete();
int getCSRGenStatus();
int DeleteUserCertificate();
int ImportCARootCertificate(const char* path);
int VerifySignedCert(const char* certPath, const char* caPath);
int verifyCertWithPvtKey(const char* certPath, const char* keyPath);
int ImportSignedCertificate(const char* certPath, const char* caPath);
int IsBERCert(const char* path);
int CheckForCertFileFormat(const char* path);

// ---- authentication-server CA certificates ----
int ImportAuthSrvRootCertificate(const char* path);
int DeleteAuthCACertById(long n);
int DeleteAuthSrvRootCertificate();
int loadAuthCACertList(CertData list[kKsMaxAuthCerts], int* count);
long getMaxAuthCACertId(int* count);
long getIDFromFileName(const char* name);

// ---- summaries and exports ----
int obtainCredData(int type, CertData* data);
int obtainCredDataByFileName(const char* path, CertData* data);
int ExportManufacturingCACert(char* buf);    // at least 16 bytes
int ExportManufacturingRootCert(char* buf);  // at least 18 bytes

// ---- PKCS#12 ----
struct KsCertList {
    SecKitCert* certs[4];
    int count;
};
void ks_certListFree(KsCertList* list);
int ExportKeyAndCertsToPKCS12(KsApp* app, const char* password, const char* certPath,
                              const char* keyPath, const char* caPath, const char* outPath);
int Convert_MIC_To_PKCS12();
int Convert_LSC_To_PKCS12(int force);
int RSA_FormatPkcs12Password(const char* password, unsigned char** out, unsigned int* len);
int ObtainCredAndPvtKey(KsApp* app, const char* certPath, const char* keyPath, SecKitCert** cert,
                        SecKitPkey** key);
int AddCertsToListPrompt(KsApp* app, const char* certPath, KsCertList* list);

// ---- building blocks ----
constexpr int kKsKeyPublic = 1;
constexpr int kKsKeyPrivate = 2;
int getBERdataFromFile(unsigned char** data, unsigned int* len, const char* path);
int getBERdataBufferFromFile(const char* path, unsigned char** data, unsigned int* len);
int getdataFromFile(const char* path, char** text);
int getBERdataFromEncryptFile(unsigned char** data, unsigned int* len, const char* path);
void ks_freeData(unsigned char* data, unsigned int len);  // cleared, then freed
int saveToFile(const unsigned char* data, unsigned int len, const char* header,
               const char* trailer, const char* path);
int CopyFile(const char* from, const char* to);
int csr_loadCert(SecKitCert** cert, const char* path, KsApp* app);
int csr_loadKey(int keyType, SecKitPkey** key, const char* path, KsApp* app);
int getKeyBER(int keyType, const SecKitPkey* key, unsigned char** data, unsigned int* len);
int RSA_GetKeyBer(int keyType, const SecKitPkey* key, unsigned char** data, unsigned int* len);
int GetPvtKeyParams(const SecKitPkey* key, SecKitBytes parts[kSecKitRsaParts]);
int saveKeyToFile(int keyType, const SecKitPkey* key, const char* path);
int SaveEncryptKeyToFile(const unsigned char* data, unsigned int len, const char* path);
int savePKCS1KeyToFile(KsApp* app, const SecKitPkey* key, const char* path);
// PKCS#1 RSAPrivateKey DER of the eight components (each a positive
// INTEGER: a 0x00 leads a magnitude whose top bit is set).
int ks_encodePkcs1(const SecKitBytes parts[kSecKitRsaParts], unsigned char** der, size_t* len);
int generateRSAkeyPair(int bits, KsApp* app, SecKitPkey** pub, SecKitPkey** pvt);
int csr_genKey(KsApp* app, int bits, const char* basePath, SecKitPkey** pub, SecKitPkey** pvt);

constexpr int kKsNameSlots = 7;
struct KsNameSlot {
    const char* oid;
    SecKitStrTag tag;
    int present;
    char value[kCsrFieldLen + 1];
};
void initNameObj(KsNameSlot slots[kKsNameSlots], const CsrRequest* req);
int createNameObject(SecKitCsr* csr, const KsNameSlot slots[kKsNameSlots]);
struct KsAttributes {
    unsigned char* der;  // DER Extensions
    unsigned int len;
};
int GetAttributesObject(KsAttributes* attrs, KsApp* app);
void ks_attributesFree(KsAttributes* attrs);
// A request of the subject slots, pub's key and the extensions (attrs may be null).
int CreatePkcs10Object(SecKitCsr** csr, KsApp* app, const KsNameSlot slots[kKsNameSlots],
                       const SecKitPkey* pub, const KsAttributes* attrs);
int RSA_SignPkcs10Obj(SecKitCsr* csr, SecKitPkey* pvt);
int verifyCert(const SecKitCert* cert, const SecKitCert* caCert);
void exit_Handler();
