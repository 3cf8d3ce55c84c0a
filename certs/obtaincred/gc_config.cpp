// The enrolment configuration: defaults, the configuration file, the check
// and the directory tree.
#include <cstdio>
#include <cstring>
#include <string>

#include "certs_status.h"
#include "gc_common.h"
#include "gc_config.h"
#include "mosk_cfg.h"
#include "mosk_syslog.h"
#include "product_settings.h"
#include "sec_kit.h"

// Builds the GC_config record in layers and prepares what the run needs from it. GC_initConfig
// must come first, since it clears the record; GC_readConfig then overrides defaults from the file
// and GC_applyArgs overrides both from the command line. GC_configApp judges the merged result and
// sets app->configured, without which GC_setup refuses to create the library context. GC_setupDirs
// makes the directory tree from the same record.
#define GC_SRCFILE "gc_config.c"

namespace {

// Null means the platform's own function is used.
GcMfgReader gMfg = nullptr;
GcMacReader gMac = nullptr;

void setText(char* field, size_t size, const char* value) { snprintf(field, size, "%s", value); }
// The field must be a char array, since sizeof a pointer would give the wrong limit.
#define SET(field, value) setText((field), sizeof(field), (value))

// A bounded copy of a factory text that may fill its field without a NUL.
std::string fieldText(const char* f, size_t width) {
    size_t n = 0;
    while (n < width && f[n])
        ++n;
    return std::string(f, n);
}

// Accepts a single path component, so a configured name cannot leave its directory. An empty value
// passes; for work-dir it means that the tree has no such level.
bool plainName(const char* v) {
    return !strchr(v, '/') && strcmp(v, ".") != 0 && strcmp(v, "..") != 0;
}

// The tree stays on the enrolment partition: an absolute path under
// "/flash1" with no "..".
bool goodBaseDir(const char* v) {
    // The character after the prefix must end the text or be a slash: "/flash1/x" passes and
    // "/flash10" does not.
    if (strncmp(v, "/flash1", 7) != 0 || (v[7] != '\0' && v[7] != '/'))
        return false;
    // Only a whole component of two dots is refused. "/flash1/a..b" passes, while "/flash1/../b"
    // fails because the dots stand between slashes.
    for (const char* p = v; (p = strstr(p, "..")) != nullptr; p += 2)
        if ((p == v || p[-1] == '/') && (p[2] == '\0' || p[2] == '/'))
            return false;
    return true;
}

// Selects the check and the way of storing in applyLine. SECRET is stored like TEXT, but its value
// is masked in the debug line.
enum KeyKind { TEXT, BASE_DIR, PLAIN, CA_TYPE, KEY_TYPE, HASH_TYPE, KEY_LEN, SECRET };
// Describes where a key's value lands in GC_config. For the coded kinds the field must be an
// int32_t, because applyLine writes it through such a pointer.
struct Key {
    const char* name;
    KeyKind kind;
    size_t offset;
    size_t size;
};
#define K(name, kind, field) {name, kind, offsetof(GC_config, field), sizeof(GC_config::field)}
// The first entry whose name begins the line's word wins. A new key whose name starts with an
// existing key's name must therefore stand before it.
const Key kKeys[] = {
    K("base-dir", BASE_DIR, baseDir),
    K("work-dir", PLAIN, workDir),
    K("cert-dir", PLAIN, certDir),
    K("key-dir", PLAIN, keyDir),
    K("misc-dir", PLAIN, miscDir),
    K("ca-type", CA_TYPE, caType),
    K("ca-url", TEXT, caUrl),
    K("scep-jurisdiction", TEXT, scepJurisdiction),
    K("http-proxy-url", TEXT, httpProxyUrl),
    K("key-type", KEY_TYPE, keyType),
    K("hash-type", HASH_TYPE, hashType),
    K("key-len", KEY_LEN, keySize),
    K("ca-recipient-cert-file", PLAIN, caRecipientCertFile),
    K("ca-trusted-cert-file", PLAIN, caTrustedCertFile),
    K("ca-root-cert-file", PLAIN, caRootCertFile),
    K("phone-cert-file", PLAIN, phoneCertFile),
    K("phone-key-base-name", PLAIN, phoneKeyBaseName),
    K("phone-name-file", PLAIN, phoneNameFile),
    K("phone-extn-file", PLAIN, phoneExtnFile),
    K("scep-challenge", SECRET, scepChallenge),
    K("ntp-server", TEXT, ntpServer),
};
#undef K

struct Coded {
    const char* text;
    int32_t value;
};
// The numbers go straight into caType, which is compared with the GC_CA_ constants elsewhere, so
// the two must agree. A null text ends each of these tables.
const Coded kCaTypes[] = {{"keon", 1}, {"verisign", 2}, {"microsoft", 3}, {nullptr, 0}};
const Coded kKeyTypes[] = {{"rsa", 1}, {"dsa", 2}, {nullptr, 0}};
const Coded kHashTypes[] = {{"md5", 1}, {"sha1", 2}, {nullptr, 0}};
const Coded kKeyLens[] = {{"512", 512}, {"1024", 1024}, {"2048", 2048}, {nullptr, 0}};

// Matches the exact spelling, case included, and leaves *out alone when nothing matches.
bool decode(const Coded* table, const char* v, int32_t* out) {
    for (; table->text; ++table)
        if (!strcmp(table->text, v)) {
            *out = table->value;
            return true;
        }
    return false;
}

// REFUSED means the reason is already logged. NO_MATCH also covers a key without a value and a
// value that is too long, and leaves the logging to GC_readConfig. Both end the reading.
enum Match { NO_MATCH, STORED, REFUSED };

// One line (without its line feed) against the keys in order.
Match applyLine(GC_config* cfg, const char* line, int* seen) {
    const char* w = line + strspn(line, " \t");
    const size_t wordLen = strcspn(w, " \t");
    for (const Key& k : kKeys) {
        if (strncmp(w, k.name, strlen(k.name)) != 0 || strlen(k.name) > wordLen)
            continue;
        const char* after = w + wordLen;
        // A key at the very end of the line is an error, but a key followed by a blank has an
        // empty value. So "work-dir" alone fails, while the same word with a trailing blank clears
        // the field.
        if (*after == '\0') {
            GC_LOGF(GC_DBUG, 0, "getParamValue: getValue error for param <%s>", k.name);
            GC_LOG(GC_DBUG, 0, "getValue: no value");
            return NO_MATCH;
        }
        // The value runs to the end of the line: blanks inside it are kept, and a "#" after it is
        // part of the value.
        std::string v(after + strspn(after, " \t"));
        // Also removes the carriage return of a file with CRLF line ends, which would otherwise
        // make "rsa" fail to decode.
        while (!v.empty() && strchr(" \t\r\n", v.back()))
            v.pop_back();
        if (v.empty())
            GC_LOGF(GC_WARN, 0, "getParamValue: empty value for param <%s>", k.name);
        else
            GC_LOGF(GC_DBUG, 0, "getParamValue: got param <%s> value <%s>", k.name,
                    k.kind == SECRET ? "****" : v.c_str());
        if (v.size() > static_cast<size_t>(kGcValueMax))
            return NO_MATCH;  // never cut: the line is refused
        char* field = reinterpret_cast<char*>(cfg) + k.offset;
        // Only the coded kinds below use this view of the field; for the text kinds it is never
        // read or written.
        int32_t* number = reinterpret_cast<int32_t*>(field);
        switch (k.kind) {
        case TEXT:
        case SECRET:
            setText(field, k.size, v.c_str());
            break;
        case BASE_DIR:
            if (!goodBaseDir(v.c_str())) {
                GC_LOGF(GC_EROR, kGcErrBadArg, "GC_readConfig: invalid base dir <%s>", v.c_str());
                return REFUSED;
            }
            setText(field, k.size, v.c_str());
            break;
        case PLAIN:
            if (!plainName(v.c_str())) {
                GC_LOGF(GC_EROR, kGcErrBadArg, "GC_readConfig: invalid name for %s <%s>", k.name,
                        v.c_str());
                return REFUSED;
            }
            setText(field, k.size, v.c_str());
            break;
        case CA_TYPE:
            if (!decode(kCaTypes, v.c_str(), number)) {
                GC_LOGF(GC_EROR, kGcErrBadArg, "GC_readConfig: invalid CA type <%s>", v.c_str());
                return REFUSED;
            }
            break;
        case KEY_TYPE:
            if (!decode(kKeyTypes, v.c_str(), number)) {
                GC_LOGF(GC_EROR, kGcErrBadArg, "GC_readConfig: invalid key type <%s>", v.c_str());
                return REFUSED;
            }
            break;
        case HASH_TYPE:
            if (!decode(kHashTypes, v.c_str(), number)) {
                GC_LOGF(GC_EROR, kGcErrBadArg, "GC_readConfig: invalid hash type <%s>", v.c_str());
                return REFUSED;
            }
            break;
        case KEY_LEN:
            if (!decode(kKeyLens, v.c_str(), number)) {
                GC_LOGF(GC_EROR, kGcErrBadArg, "GC_readConfig: invalid key size <%s>", v.c_str());
                return REFUSED;
            }
            break;
        }
        // The subtraction works because k is a reference into kKeys; a copy would break it. A key
        // given twice is simply stored again, so the last line wins.
        seen[&k - kKeys] = 1;
        return STORED;
    }
    return NO_MATCH;
}

// GC_readConfig uses the result as an index without a test, so the name passed must be in kKeys.
int indexOf(const char* name) {
    for (size_t i = 0; i < sizeof kKeys / sizeof kKeys[0]; ++i)
        if (!strcmp(kKeys[i].name, name))
            return static_cast<int>(i);
    return -1;
}

}  // namespace

// A replacement manufacturing reader reports success with 0, the opposite of the platform's
// getMfgInfo; GC_initConfig handles both. Passing null brings the platform function back.
void GC_setPlatformReaders(GcMfgReader mfg, GcMacReader mac) {
    gMfg = mfg;
    gMac = mac;
}

// Clears the record and fills in the defaults, using the handset's serial number, model and MAC
// address. If the manufacturing record or the MAC address cannot be read, it returns 0 early with
// much of the record still empty. No configuration key sets the common name, so GC_configApp will
// refuse such a record whatever the file adds. A malformed serial number, model or MAC address is
// an error at once.
int GC_initConfig(GC_config* cfg) {
    if (!cfg)
        return kGcErrBadArg;
    memset(cfg, 0, sizeof *cfg);
    SET(cfg->baseDir, "/flash1/dovrCert");
    SET(cfg->certDir, "certs");
    SET(cfg->keyDir, "keys");
    SET(cfg->miscDir, "misc");
    SET(cfg->infoFile, "installInfo.txt");
    cfg->caType = GC_CA_MICROSOFT;
    // The enrolment CA's host is the deployment's: a product setting.
    char host[kProductSettingMax] = "";
    // Without this setting caUrl stays empty, and the check fails unless the configuration file
    // supplies ca-url.
    if (prodSet_get("obtaincred.ca.host", host, sizeof host) == 0 && host[0])
        SET(cfg->caUrl, ("http://" + std::string(host) + "/certsrv/mscep/mscep.dll").c_str());
    SET(cfg->scepJurisdiction, "certsrv");
    SET(cfg->caIssuerName, "< not determined >");

    MfgInfo mfg{};
    // The platform's getMfgInfo answers non-zero when it filled the record.
    if (!(gMfg ? gMfg(&mfg) == 0 : getMfgInfo(&mfg) != 0))
        return 0;  // the check refuses the empty common name
    char mac[16] = "";
    if ((gMac ? gMac(mac) : getWLANMacAddress(mac)) != 0) {
        fputs("********************Reading WLAN Mac Address  failed", GC_stdout());
        fflush(GC_stdout());
        return 0;
    }
    fprintf(GC_stdout(), "***********8888Phone MAC=%s\n", mac);
    fflush(GC_stdout());
    const std::string sn = fieldText(mfg.sn, sizeof mfg.sn);
    if (sn.size() > 16) {
        GC_LOG(GC_EROR, kGcErrBadKey, "GC_initConfig: can't find valid serial number");
        return kGcErrBadKey;
    }
    // The serial number serves as the SCEP challenge until a scep-challenge line replaces it. An
    // empty one is not caught here but by the check.
    SET(cfg->scepChallenge, sn.c_str());
    SET(cfg->caTrustedCertFile, "CA_auth.crt");
    SET(cfg->caRecipientCertFile, "CA_encr.crt");
    SET(cfg->caRootCertFile, "CA_root.crt");
    SET(cfg->phoneCertFile, "phone.crt");
    SET(cfg->phoneKeyBaseName, "phoneKey");
    SET(cfg->phoneNameFile, "phone_name.ber");
    SET(cfg->phoneExtnFile, "phone_extn.ber");
    SET(cfg->allWellFile, "certOK");
    // The first try is not counted, so this allows three attempts to fetch the CA certificates, 5
    // seconds apart.
    cfg->fetchRetries = 2;
    cfg->retrySeconds = 5;
    cfg->waitingPolls = 5;
    // The codes are those of the tables above: 1 is "rsa" and, for the hash, 2 is "sha1".
    cfg->keyType = 1;
    cfg->keySize = 2048;
    cfg->hashType = 2;
    for (int32_t& k : cfg->keyUsageEnable)
        k = 1;
    const int32_t eku[6] = {1, 1, 2, 0, 0, 0};
    // Copies all six numbers, so the field must hold at least six int32_t values.
    memcpy(cfg->extKeyUsageEnable, eku, sizeof eku);
    SET(cfg->subjectText[GC_SUBJ_O], "Varlo Systems Inc.");
    SET(cfg->subjectText[GC_SUBJ_OU], "EVRBU");

    std::string pid = fieldText(mfg.pid, sizeof mfg.pid);
    // Keeps the part before the first blank: "AB12 V01" becomes "AB12". Without a blank, find
    // returns npos and the whole text stays.
    pid = pid.substr(0, pid.find(' '));
    if (pid.size() > 15) {
        GC_LOG(GC_EROR, kGcErrBadKey, "GC_initConfig: can't find valid Model Number");
        return kGcErrBadKey;
    }
    // Twelve characters leave no room for separators between the bytes of the address.
    if (strlen(mac) != 12) {
        GC_LOG(GC_EROR, kGcErrBadKey, "GC_initConfig: can't find valid MAC address");
        return kGcErrBadKey;
    }
    // "AB12" and "0011AABBCCDD" give "AB12-QDN0011AABBCCDD". The limits above keep the name to 15
    // + 4 + 12 = 31 characters.
    snprintf(cfg->subjectText[GC_SUBJ_CN], kGcSubjLen, "%s-QDN%s", pid.c_str(), mac);
    cfg->configured = 1;
    cfg->readOk = 1;
    return 0;
}

// Applies the file line by line on top of the defaults and stops at the first bad line. Earlier
// lines have then already changed the record, so after a non-zero result, with readOk at 0, it
// must not be used. No path is not an error and keeps the defaults.
int GC_readConfig(GC_config* cfg, const char* path) {
    if (!cfg)
        return kGcErrBadArg;
    if (!path || !*path) {
        GC_LOG(GC_INFO, 0, "GC_readConfig: no cfg file, will use defaults");
        cfg->readOk = 1;
        return 0;
    }
    FILE* f = fopen(path, "r");
    if (!f) {
        GC_LOGF(GC_EROR, kGcErrFile, "GC_readConfig: fopen failed, <%s>", path);
        cfg->readOk = 0;
        return kGcErrFile;
    }
    GC_LOGF(GC_INFO, 0, "GC_readConfig: procssing config file, <%s>", path);
    int seen[sizeof kKeys / sizeof kKeys[0]] = {};
    // Room for a line of the greatest length, its line feed and the terminating NUL.
    char line[kGcLineMax + 2];
    int lineNo = 0;
    int st = 0;
    while (st == 0 && fgets(line, sizeof line, f)) {
        ++lineNo;
        size_t n = strlen(line);
        const bool whole = n > 0 && line[n - 1] == '\n';
        // The buffer takes at most kGcLineMax + 1 characters. Filling it without a line feed means
        // the line is too long, while a last line of exactly kGcLineMax characters without one is
        // still accepted.
        if (!whole && n > kGcLineMax) {
            // Never cut: a line over the limit is refused whole.
            GC_LOGF(GC_EROR, kGcErrBadArg, "GC_readConfig: ERROR line %d of %s:  <%s>", lineNo,
                    path, line);
            st = kGcErrBadArg;
            break;
        }
        if (whole)
            line[--n] = '\0';  // a last line without one keeps its last character
        const char* w = line + strspn(line, " \t");
        // The carriage return covers an empty line in a file with CRLF line ends.
        if (*w == '\0' || *w == '#' || *w == '\r')
            continue;
        const Match m = applyLine(cfg, line, seen);
        if (m == REFUSED) {
            st = kGcErrBadArg;
        } else if (m == NO_MATCH) {
            GC_LOGF(GC_EROR, kGcErrBadArg, "GC_readConfig: ERROR line %d of %s:  <%s>", lineNo,
                    path, line);
            st = kGcErrBadArg;
        }
    }
    fclose(f);
    // The default type and URL belong together, so changing only one would pair a CA type with
    // another CA's address. Only lines in the file count here, not the defaults.
    if (st == 0 && seen[indexOf("ca-type")] != seen[indexOf("ca-url")]) {
        GC_LOG(GC_EROR, kGcErrBadArg, "GC_readConfig: need all or none: ca-type, ca-url");
        st = kGcErrBadArg;
    }
    if (st == 0)
        GC_LOGF(GC_INFO, 0, "GC_readConfig: done procssing config file, <%s>", path);
    cfg->readOk = st == 0;
    return st;
}

// Must run after GC_readConfig, or the file would override the command line. A key size of 0 or a
// null proxy means the option was not given; an empty proxy text does clear a configured one.
void GC_applyArgs(GC_config* cfg, const GC_args* args) {
    if (!cfg || !args)
        return;
    if (args->keySize)
        cfg->keySize = args->keySize;
    if (args->proxyUrl)
        SET(cfg->httpProxyUrl, args->proxyUrl);
}

namespace {

// The first fault of the check, in its order (warnings logged on the way), or null.
const char* configFault(const GC_config* cfg) {
    if (!cfg->baseDir[0])
        return "GC_configApp: baseDir not set";
    if (cfg->keyType != 1 && cfg->keyType != 2)
        return "GC_configApp: keyType not valid";
    // The file may name "dsa", as the key table knows it, but the run ends here.
    if (cfg->keyType == 2)
        return "GC_configApp: DSA keyType not supported";
    if (cfg->keySize == 512 || cfg->keySize == 1024) {
        GC_LOGF(GC_WARN, 0, "GC_configApp: using small keySize <%d>", cfg->keySize);
    } else if (cfg->keySize != 2048) {
        // Static because the pointer is returned to the caller; the next call with a bad size
        // overwrites it.
        static char text[64];
        snprintf(text, sizeof text, "GC_configApp: keySize <%d> not valid", cfg->keySize);
        return text;
    }
    if (cfg->hashType != 1 && cfg->hashType != 2)
        return "GC_configApp: hashType not valid";
    if (cfg->hashType == 1)
        GC_LOG(GC_WARN, 0, "GC_configApp: using MD5, not SHA1");
    if (cfg->caType < 1 || cfg->caType > 3)
        return "GC_configApp: caType not valid";
    if (!cfg->caUrl[0])
        return "GC_configApp: CA scep URL not set";
    if (!cfg->scepChallenge[0])
        return "GC_configApp: scep challenge password not set";
    if (!cfg->subjectText[GC_SUBJ_CN][0])
        return "GC_configApp: phone's 'common name' not set";
    if (!cfg->caRecipientCertFile[0])
        return "GC_configApp: CA's recipient cert name not set";
    if (!cfg->caTrustedCertFile[0])
        return "GC_configApp: CA's trusted cert name not set";
    if (!cfg->caRootCertFile[0])
        return "GC_configApp: CA's root cert name not set";
    if (!cfg->phoneCertFile[0])
        return "GC_configApp: phone's cert name not set";
    if (!cfg->phoneKeyBaseName[0])
        return "GC_configApp: phone's key base name not set";
    return nullptr;
}

}  // namespace

// The flag is cleared before the check, so a record that fails leaves the app unconfigured even if
// an earlier one passed. Anything that changes the record should come before this call.
int GC_configApp(const GC_config* cfg, GC_app* app) {
    if (!cfg || !app)
        return 1;
    app->configured = 0;
    if (const char* fault = configFault(cfg)) {
        GC_LOG(GC_EROR, 1, fault);
        return 1;
    }
    app->configured = 1;
    return 0;
}

// The result always ends in a slash: "/flash1/dovrCert/" without a work directory,
// "/flash1/dovrCert/w/" with "w".
const char* GC_workPath(const GC_config* cfg, char* out, unsigned size) {
    snprintf(out, size, "%s/%s%s", cfg->baseDir, cfg->workDir, cfg->workDir[0] ? "/" : "");
    return out;
}

// The slash after the work directory is written only when there is one, giving
// "/flash1/dovrCert/certs" or "/flash1/dovrCert/w/certs". Any value other than the certificate and
// key directories selects the misc directory.
const char* GC_dirPath(const GC_config* cfg, GcDir which, char* out, unsigned size) {
    const char* dir = which == GC_DIR_CERT ? cfg->certDir
                      : which == GC_DIR_KEY ? cfg->keyDir
                                            : cfg->miscDir;
    snprintf(out, size, "%s/%s%s%s", cfg->baseDir, cfg->workDir, cfg->workDir[0] ? "/" : "", dir);
    return out;
}

int GC_setupDirs(const GC_config* cfg) {
    if (!cfg || !cfg->baseDir[0]) {
        GC_LOG(GC_EROR, kGcErrBadArg, "GC_setupDirs: base dir not configured");
        return kGcErrBadArg;
    }
    char work[2 * kGcTextLen + 2];
    snprintf(work, sizeof work, "%s/%s", cfg->baseDir, cfg->workDir);
    // Sized for three texts, the two slashes between them and the NUL.
    char cert[3 * kGcTextLen + 3], key[sizeof cert], misc[sizeof cert];
    GC_dirPath(cfg, GC_DIR_CERT, cert, sizeof cert);
    GC_dirPath(cfg, GC_DIR_KEY, key, sizeof key);
    GC_dirPath(cfg, GC_DIR_MISC, misc, sizeof misc);
    struct Step {
        const char* path;
        const char* fault;
    };
    // Parents come before their children. With an empty work directory the second step names the
    // base directory again, with a slash at its end. Each fault text is a format whose one %s
    // receives the path.
    const Step steps[] = {{cfg->baseDir, "GC_setupDirs: base-dir creation failed <%s>"},
                          {work, "GC_setupDirs: work-dir creation failed <%s>"},
                          {cert, "GC_setupDirs: cert-dir creation failed <%s>"},
                          {key, "GC_setupDirs: key-dir creation failed <%s>"},
                          {misc, "GC_setupDirs: misc-dir creation failed <%s>"}};
    for (const Step& s : steps) {
        // The first failure ends the setup with its status, and directories already made stay.
        const int st = GC_createDir(s.path);
        if (st != 0) {
            GC_LOGF(GC_EROR, st, s.fault, s.path);
            GC_LOG(GC_EROR, st, "GC_setupDir: dir tree setup failed");
            return st;
        }
    }
    GC_LOG(GC_DBUG, 0, "GC_setupDir: dir tree setup");
    return 0;
}

// Creates the library context for the run, after GC_configApp has accepted the record. It can be
// called again, as it first releases what an earlier call left. For the same reason the app must
// be zeroed before the first call.
int GC_setup(const GC_config* cfg, GC_app* app) {
    if (!cfg || !app || !app->configured) {
        GC_LOG(GC_EROR, 1, "GC_setup: app not configured");
        return 1;
    }
    if (cfg->caType < 1 || cfg->caType > 3) {
        GC_LOG(GC_EROR, 1, "GC_setup: unsupported CA type");
        return 1;
    }
    // The CA URL and the proxy are read from the record by the fetch itself.
    GC_cleanup(app);
    app->lib = secKit_libNew();
    // If the random setup fails, the context already exists, and GC_cleanup releases it.
    if (!app->lib || GC_setupLibRandom(app->lib) != 0) {
        GC_cleanup(app);
        GC_LOG(GC_EROR, 1, "GC_setup: C_InitializeCertC failed");
        return 1;
    }
    // Set only when both steps succeeded, so it stays 0 after any failure here.
    app->libReady = 1;
    GC_LOG(GC_DBUG, 0, "GC_setup: C_InitializeCertC ok");
    return 0;
}

// Releases the phone certificate and the library context and nulls both pointers, so that a second
// call does not free them again. The configured flag is kept, which lets GC_setup follow without
// another check.
void GC_cleanup(GC_app* app) {
    if (!app)
        return;
    secKit_certFree(app->phoneCert);
    app->phoneCert = nullptr;
    secKit_libFree(app->lib);
    app->lib = nullptr;
    app->libReady = 0;
}
