/*
 * Client calls that add and remove server entities, with arguments checked before a slot is taken.
 * secReq_AddEntity() and secReq_DelEntity() lay out the fixed-size bodies that the daemon's
 * handlers read at the same offsets. secReq_AddSRSTEntityEx() goes a step further: it decodes a
 * Base64 certificate, writes it to a file in the SRST folder and then passes the file's path to
 * secReq_AddEntity(). The folder is shared state that secReqApi_setSrstDir() replaces.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "mosk_pathslot.h"
#include "sec_req_api_priv.h"

static const char kSecLogModule[] = "vaultd_reqApi/sec_req_api_entity";

namespace {

constexpr const char* kSrstCertDir = "/flash0/sec/misc";
// Requests may run on threads that outlive the exit of the process.
constinit MoskPathSlot gSrstCertDir{kSrstCertDir};

// The two tests differ on null: empty() lets it pass as "not given", missing() refuses it.
// Optional arguments use the first, required ones the second.
bool empty(const char* t) { return t && t[0] == '\0'; }
bool missing(const char* t) { return !t || t[0] == '\0'; }

// The description of a bad argument, or null when the arguments hold.
const char* addEntityArgError(int type, const char* ip, const char* dns, const char* cert,
                              const unsigned char* hash) {
    switch (type) {
    case SEC_ENTITY_SRST:
        // With an address the certificate may be null but not an empty string; without one the
        // entry is a CA, and the certificate is required.
        if (ip) {
            if (ip[0] == '\0')
                return "SRST, bad ipAddr arg";
            if (empty(cert))
                return "SRST, bad cert arg";
        } else if (missing(cert)) {
            return "SRST CA, bad cert arg";
        }
        break;
    case SEC_ENTITY_HTTPS_ROOT:
        if (missing(cert))
            return "HTTP_ROOT, bad cert arg";
        break;
    case SEC_ENTITY_HTTPS_SRVR:
    case SEC_ENTITY_HTTPS_CLNT: {
        const bool srvr = type == SEC_ENTITY_HTTPS_SRVR;
        if (missing(ip))
            return srvr ? "HTTPS_SRVR, bad ip addr" : "HTTPS_CLNT, bad ip addr";
        // Either a certificate file or a hash will do, but an empty file name is refused even when
        // a hash is given.
        if (!cert && !hash)
            return srvr ? "HTTPS_SRVR, no cert file or hash" : "HTTPS_CLNT, no cert file or hash";
        if (empty(cert))
            return srvr ? "HTTPS_SRVR, bad cert arg" : "HTTPS_CLNT, bad cert arg";
        break;
    }
    case SEC_ENTITY_TFTP:
        if (missing(ip))
            return "TFTP, bad ip arg";
        if (missing(cert))
            return "TFTP, bad cert arg";
        break;
    default:
        return "bad entity type arg";
    }
    if (empty(dns))
        return "bad host name";
    return nullptr;
}

// The address names a file under the certificate folder, so it must be a
// plain file name.
bool plainName(const char* t) {
    // A leading dot is refused along with slashes, which also rules out "." and "..".
    if (missing(t) || t[0] == '.')
        return false;
    for (const char* p = t; *p; ++p)
        if (*p == '/')
            return false;
    return true;
}

}  // namespace

int secReqApi_setSrstDir(const char* srstCertDir) { return moskPath_set(gSrstCertDir, srstCertDir); }

int secReq_DelEntity(int entityType, const char* ipAddr) {
    secErr_clear();
    switch (entityType) {
    case SEC_ENTITY_SRST:
        // The daemon takes an empty address field as an order to clear the whole list, so an empty
        // string is refused here rather than sent. Null passes, and then no address is written
        // below.
        if (empty(ipAddr))
            return secReqApi_badArg("SRST, bad ip arg");
        break;
    case SEC_ENTITY_HTTPS_ROOT:
        break;
    case SEC_ENTITY_HTTPS_SRVR:
        if (empty(ipAddr))
            return secReqApi_badArg("HTTPS_SRVR, bad ip arg");
        break;
    case SEC_ENTITY_HTTPS_CLNT:
        if (empty(ipAddr))
            return secReqApi_badArg("HTTPS_CLNT, bad ip arg");
        break;
    case SEC_ENTITY_TFTP:
        if (empty(ipAddr))
            return secReqApi_badArg("TFTP, bad ip arg");
        break;
    default:
        return secReqApi_badArg("bad entity type arg");
    }
    SEC_REQ_TAKE_SLOT(s);
    secReqApi_put32(s, 16, static_cast<uint32_t>(entityType));
    // The whole 20 bytes: a full-length address has no NUL in the field.
    if (ipAddr)
        strncpy(reinterpret_cast<char*>(s->req + 20), ipAddr, 20);
    const int r = secReqApi_exchange(s, SEC_REQ_DEL_ENTITY, 120, 40);
    freeSecReq(s);
    // Every failure becomes 1; callers find the details in the last error record.
    return r == 0 ? 0 : 1;
}

int secReq_AddEntity(int entityType, const char* ipAddr, const char* dnsName,
                     const char* certFile, const unsigned char* hash16, int persist) {
    secErr_clear();
    if (const char* why = addEntityArgError(entityType, ipAddr, dnsName, certFile, hash16))
        return secReqApi_badArg(why);
    SEC_REQ_TAKE_SLOT(s);
    secReqApi_put32(s, 16, static_cast<uint32_t>(entityType));
    secReqApi_putText(s, 20, 20, ipAddr);
    secReqApi_putText(s, 40, 64, dnsName);
    secReqApi_putText(s, 104, 128, certFile);
    // The flag at 232 tells whether a hash follows at 236, as the 16 bytes alone can't show that
    // none was given.
    if (hash16) {
        secReqApi_put32(s, 232, 1);
        memcpy(s->req + 236, hash16, 16);
    }
    secReqApi_put32(s, 252, persist ? 1u : 0u);
    const int r = secReqApi_exchange(s, SEC_REQ_ADD_ENTITY, 120, 256);
    freeSecReq(s);
    return r == 0 ? 0 : 1;
}

int secReq_AddSRSTEntityEx(const char* ipAddr, const char* dnsName, const char* certB64,
                           const unsigned char* hash16, int persist) {
    // The check comes first because the address becomes part of a file name. Unlike
    // secReq_AddEntity(), this call therefore needs an address even for SRST.
    if (!certB64 || !plainName(ipAddr)) {
        SEC_LOG(SEC_EROR, "SRST, bad ipAddr arg");
        secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "SRST, bad ipAddr arg");
        return 1;
    }
    const size_t b64Len = strlen(certB64);
    // Decoding yields at most three bytes for four characters, so this is ample. The + 1 keeps the
    // size above zero for an empty string, which decodes to nothing and is turned away by the
    // derLen check.
    const size_t room = 2 * b64Len + 1;
    auto* der = static_cast<unsigned char*>(malloc(room));
    if (!der) {
        SEC_LOG(SEC_EROR, "malloc failed\n");
        return 1;
    }
    unsigned int derLen = static_cast<unsigned int>(room);
    if (C_DecodeBase64(der, &derLen, reinterpret_cast<const unsigned char*>(certB64),
                       static_cast<unsigned int>(b64Len)) != 0) {
        SEC_LOG(SEC_EROR, "C_DecodeBase64  failed\n");
        free(der);
        return 1;
    }
    if (derLen == 0) {
        SEC_LOG(SEC_EROR, "Invalid buffer length\n");
        free(der);
        return 1;
    }
    char dir[PATH_MAX];
    moskPath_get(gSrstCertDir, dir);
    char path[128];
    // The path has to fit 127 characters, the same limit as the 128-byte certificate field of the
    // request. The default folder uses 16 and "/SRST-" with ".crt" another 10, leaving 101 for the
    // address.
    const int n = snprintf(path, sizeof path, "%s/SRST-%s.crt", dir, ipAddr);
    if (n < 0 || n >= static_cast<int>(sizeof path)) {
        SEC_LOG(SEC_EROR, "File %s creation failed,errno=%d\n", path, ENAMETOOLONG);
        free(der);
        return ENAMETOOLONG;
    }
    // O_TRUNC replaces an earlier certificate for the same address, and O_NOFOLLOW makes the open
    // fail if the file name is a symbolic link.
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int e = errno;
        SEC_LOG(SEC_EROR, "File %s creation failed,errno=%d\n", path, e);
        free(der);
        return e;
    }
    const ssize_t w = write(fd, der, derLen);
    // Saved at once, because free() and close() may change errno. A short write sets no errno, so
    // it is reported as EIO.
    const int e = errno;
    free(der);
    close(fd);
    if (w != static_cast<ssize_t>(derLen)) {
        const int code = w < 0 ? e : EIO;
        SEC_LOG(SEC_EROR, "Writing to File %s failed,errno=%d\n", path, code);
        return code;
    }
    // The file is written and closed before the request goes out, since the request carries just
    // its path. From here the result is 0 or 1, while the file errors above return an errno value.
    return secReq_AddEntity(SEC_ENTITY_SRST, ipAddr, dnsName, path, hash16, persist);
}
