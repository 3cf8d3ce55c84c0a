// keysmithprobe: one call of libkeysmith with its arguments; prints
// "result=N" and the call's outputs, the library's log lines on standard
// error ("log<P>: text"). Test tool of the sandbox.
//   keysmithprobe [--root DIR] [--pause-at-keygen FILE] FUNCTION [ARGS...]
//   generateCSR CN O OU L ST C EMAIL BITS   (" " leaves an attribute out)
//   getUserCSRData | IsCertificateInstallationComplete | getCSRGenStatus |
//   DeleteUserCertificate | DeleteAuthSrvRootCertificate | loadAuthCACertList |
//   getMaxAuthCACertId | ExportManufacturingCACert | ExportManufacturingRootCert |
//   Convert_MIC_To_PKCS12
//   ImportCARootCertificate P | IsBERCert P | CheckForCertFileFormat P |
//   ImportAuthSrvRootCertificate P | obtainCredDataByFileName P | getIDFromFileName NAME |
//   DeleteAuthCACertById N | obtainCredData TYPE | Convert_LSC_To_PKCS12 FORCE
//   VerifySignedCert CERT CA | verifyCertWithPvtKey CERT KEY | ImportSignedCertificate CERT CA
//   genstatus                     the platform's certificate-generation status
//   pkcs12-open FILE              openssl opens FILE with the protection
//                                 password (handed over in its environment,
//                                 never printed): its exit status as result
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "encfile.h"
#include "keysmith.h"
#include "mosk_status.h"

namespace {

const char* gPauseFile = nullptr;

void sink(int priority, const char* text) {
    fprintf(stderr, "log%d: %s\n", priority, text);
    fflush(stderr);
    // Holds the key generation until the test has looked at the status.
    if (gPauseFile && strstr(text, "generateRSAkeyPair: generating")) {
        struct stat st {};
        while (stat(gPauseFile, &st) != 0)
            usleep(10000);
    }
}

void printData(const CertData& d) {
    printf("id=%d\npresent=%d\nsubject=%s\nissuer=%s\nnotBefore=%u\nnotAfter=%u\n", d.id,
           d.present, d.subject, d.issuer, d.notBefore, d.notAfter);
}

int usage() {
    fprintf(stderr, "usage: keysmithprobe [--root DIR] [--pause-at-keygen FILE] FUNCTION [ARGS...]\n");
    return 2;
}

int pkcs12Open(const char* file) {
    char* pw = nullptr;
    if (ObtainCredProtectPassword(&pw) != 0 || !pw)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("KS_P12_PASS", pw, 1);
        execlp("openssl", "openssl", "pkcs12", "-in", file, "-noout", "-passin", "env:KS_P12_PASS",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    free(pw);
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (!strcmp(argv[i], "--root"))
            keysmith_setStoreRoot(argv[i + 1]);
        else if (!strcmp(argv[i], "--pause-at-keygen"))
            gPauseFile = argv[i + 1];
        else
            return usage();
    }
    if (i >= argc)
        return usage();
    keysmith_setLogSink(sink);
    const std::string f = argv[i];
    char** a = argv + i + 1;
    const int n = argc - i - 1;
    int r = 0;
    if (f == "generateCSR" && n == 8) {
        CsrRequest req{};
        char* fields[] = {req.commonName, req.organization, req.organizationalUnit, req.locality,
                          req.state, req.country, req.email};
        for (int k = 0; k < 7; ++k)
            snprintf(fields[k], kCsrFieldLen, "%s", a[k]);
        req.keySize = atoi(a[7]);
        r = generateCSR(req);
        printf("csrGenStatus=%d\n", getCSRGenStatus());
    } else if (f == "getUserCSRData" && n == 0) {
        char* text = nullptr;
        r = getUserCSRData(&text);
        if (text)
            printf("%s", text);
        free(text);
    } else if (f == "IsCertificateInstallationComplete" && n == 0) {
        r = IsCertificateInstallationComplete();
    } else if (f == "getCSRGenStatus" && n == 0) {
        r = getCSRGenStatus();
    } else if (f == "DeleteUserCertificate" && n == 0) {
        r = DeleteUserCertificate();
    } else if (f == "DeleteAuthSrvRootCertificate" && n == 0) {
        r = DeleteAuthSrvRootCertificate();
    } else if (f == "loadAuthCACertList" && n == 0) {
        CertData list[kKsMaxAuthCerts] = {};
        int count = 0;
        r = loadAuthCACertList(list, &count);
        printf("count=%d\n", count);
        for (int k = 0; k < count; ++k)
            printData(list[k]);
    } else if (f == "getMaxAuthCACertId" && n == 0) {
        int count = 0;
        r = static_cast<int>(getMaxAuthCACertId(&count));
        printf("count=%d\n", count);
    } else if ((f == "ExportManufacturingCACert" || f == "ExportManufacturingRootCert") && n == 0) {
        char buf[32] = {};
        r = f == "ExportManufacturingCACert" ? ExportManufacturingCACert(buf)
                                             : ExportManufacturingRootCert(buf);
        printf("path=%s\n", buf);
    } else if (f == "Convert_MIC_To_PKCS12" && n == 0) {
        r = Convert_MIC_To_PKCS12();
    } else if (f == "ImportCARootCertificate" && n == 1) {
        r = ImportCARootCertificate(a[0]);
    } else if (f == "IsBERCert" && n == 1) {
        r = IsBERCert(a[0]);
    } else if (f == "CheckForCertFileFormat" && n == 1) {
        r = CheckForCertFileFormat(a[0]);
    } else if (f == "ImportAuthSrvRootCertificate" && n == 1) {
        r = ImportAuthSrvRootCertificate(a[0]);
    } else if (f == "obtainCredDataByFileName" && n == 1) {
        CertData d{};
        r = obtainCredDataByFileName(a[0], &d);
        printData(d);
    } else if (f == "getIDFromFileName" && n == 1) {
        r = static_cast<int>(getIDFromFileName(a[0]));
    } else if (f == "DeleteAuthCACertById" && n == 1) {
        r = DeleteAuthCACertById(atol(a[0]));
    } else if (f == "obtainCredData" && n == 1) {
        CertData d{};
        r = obtainCredData(atoi(a[0]), &d);
        printData(d);
    } else if (f == "Convert_LSC_To_PKCS12" && n == 1) {
        r = Convert_LSC_To_PKCS12(atoi(a[0]));
    } else if (f == "VerifySignedCert" && n == 2) {
        r = VerifySignedCert(a[0], a[1]);
    } else if (f == "verifyCertWithPvtKey" && n == 2) {
        r = verifyCertWithPvtKey(a[0], a[1]);
    } else if (f == "ImportSignedCertificate" && n == 2) {
        r = ImportSignedCertificate(a[0], a[1]);
    } else if (f == "genstatus" && n == 0) {
        StatusInfo s{};
        if (!getStatusInfo(&s))
            return 1;
        r = static_cast<int>(s.certGenerationStatus);
    } else if (f == "pkcs12-open" && n == 1) {
        r = pkcs12Open(a[0]);
    } else {
        return usage();
    }
    printf("result=%d\n", r);
    return 0;
}
