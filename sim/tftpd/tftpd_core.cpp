/*
 * Carries out one download job, from choosing the TFTP server to installing the file. tftpd_runJob
 * checks the network, derives up to two servers from the platform records and passes them in turn
 * to tryServer, which fetches into a temporary file, verifies it where needed and installs it. The
 * platform, the resolver, the security service and the fetch are reached through the function
 * pointers of TftpdEnv, filled by tftpd_defaultEnv. One status number runs through all steps: 0 is
 * success, and a failure skips the steps that remain.
 */
#include "tftpd_core.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <syslog.h>

#include "mosk_misc.h"
#include "mosk_status.h"
#include "sec_req_api.h"

namespace {

// The two calls report success in opposite ways: 0 for the network settings, nonzero for the
// status record.
int platformRecords(NetworkSettings* net, StatusInfo* st) {
    if (getNetworkSettings(net) != 0 || !getStatusInfo(st))
        return -1;
    return 0;
}

int lookupTftpServer(const char* name) { return secReq_LookupSrvr(name, SEC_SRVR_TFTP); }

// `ctx` is the TftpdTemp that tftpd_udpFetch stores as writeCtx.
int tempWrite(void* ctx, const void* p, size_t n) {
    return tftpdTemp_write(static_cast<TftpdTemp*>(ctx), p, n);
}

// A file "x.cnf" is asked for as "x.cnf.sgn" with kind 1 and as "x.cnf.enc.sgn" with kind 2.
const char* suffixOf(uint32_t kind) { return kind == 2 ? ".enc.sgn" : kind == 1 ? ".sgn" : ""; }

// VERIFY_FILE's result as the reply's status.
int verifiedStatus(int result) {
    switch (result) {
    case SEC_RES_VFY_SUCCESS:
    case SEC_RES_VFY_DECR_SUCCESS:
        return 0;
    case SEC_RES_PKEY_MISMATCH:
        return TFTPD_PKEY_MISMATCH;
    case SEC_RES_DECR_FAILED:
        return TFTPD_DECR_FAILED;
    // Also takes the -1 of tftpd_verifyFile, so a check that could not be made counts as failed.
    default:
        return TFTPD_AUTH_FAILED;
    }
}

// Falls back to texts for two statuses that tftpErrorText may not know, and never returns null, as
// the result goes straight into a log format.
const char* statusText(int st) {
    const char* t = tftpErrorText(st);
    if (t)
        return t;
    if (st == TFTPD_PKEY_MISMATCH)
        return "Decryption failed: public key mismatch";
    if (st == TFTPD_DECR_FAILED)
        return "Decryption failed";
    return "?";
}

// One server: the kind's lookup, the read into a temporary, its check, the
// install. *answered tells whether the server sent anything.
int tryServer(const TftpdConfig& cfg, const TftpdEnv& env, const TftpdJobRequest& job,
              uint32_t server, int cancelFd, bool* answered) {
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &server, addr, sizeof addr);
    *answered = true;
    // The status returned if all steps succeed. It differs from 0 only for a NONSECURE server.
    int done = 0;
    bool verify = false;
    // The 16 extra bytes take the longest suffix, ".enc.sgn", and its NUL.
    char name[kTftpRemoteNameMax + 16];
    snprintf(name, sizeof name, "%s", job.remoteName);
    if (job.kind != 0) {
        const int r = env.lookupServer(addr);
        syslog(LOG_INFO, "server %s for a signed file: %s (%d)", addr,
               r == SEC_RES_SECURE ? "SECURE" : r == SEC_RES_NONSECURE ? "NONSECURE" : "not found",
               r);
        if (r == SEC_RES_SECURE) {
            snprintf(name, sizeof name, "%s%s", job.remoteName, suffixOf(job.kind));
            verify = true;
        } else if (r == SEC_RES_NONSECURE) {
            // The file is then fetched under its plain name, without verification, and still
            // installed; the status tells the caller so.
            done = TFTPD_NONSECURE;
        } else {
            // Not in the trust list (or no answer): nothing is fetched from it.
            return TFTPD_NOT_IN_CTL;
        }
    }
    TftpdTemp tmp;
    int e = tftpdTemp_create(cfg.tempDir.c_str(), &tmp);
    if (e != 0) {
        syslog(LOG_ERR, "no temporary file in %s: %s", cfg.tempDir.c_str(), strerror(e));
        return TFTPD_WRITE;
    }
    TftpReadResult rr{};
    int st = env.fetch(cfg, server, name, &tmp, cancelFd, &rr);
    *answered = rr.answered != 0;
    // Finishing comes before verification and installation, which both go by the path. If it
    // fails, a complete download still ends as a write error.
    if (st == 0 && tftpdTemp_finish(&tmp) != 0)
        st = TFTPD_WRITE;
    syslog(st == 0 ? LOG_INFO : LOG_WARNING,
           "read %s from %s: %s[%d], %llu bytes, %u blocks, %u again, %u stray%s%s", name, addr,
           st < 0 ? "cancelled" : statusText(st), st, static_cast<unsigned long long>(rr.bytes),
           rr.blocks, rr.duplicates, rr.strays, rr.errText[0] ? ", server: " : "", rr.errText);
    // The check runs on the temporary file under the suffixed name, before anything touches
    // localPath.
    if (st == 0 && verify) {
        const int v = env.verifyFile(tmp.path, name, job.kind == 2 ? 1 : 0);
        st = verifiedStatus(v);
        syslog(st == 0 ? LOG_INFO : LOG_ERR, "verify %s: result %d, status %d", name, v, st);
    }
    if (st == 0) {
        // Reached only with status 0, so a failed read or check does not replace the file at
        // localPath.
        e = tftpdFile_install(tmp.path, job.localPath);
        if (e != 0) {
            syslog(LOG_ERR, "cannot write %s: %s", job.localPath, strerror(e));
            st = TFTPD_WRITE;
        }
    }
    // Every path after a successful create comes through here, including the one after an install.
    tftpdTemp_remove(&tmp);
    return st == 0 ? done : st;
}

}  // namespace

// Tries a dotted address first, which needs no name lookup. Otherwise the first IPv4 address found
// is used, in network byte order; 0 means unresolved.
uint32_t tftpd_resolve(const char* name, void*) {
    in_addr a{};
    if (inet_pton(AF_INET, name, &a) == 1)
        return a.s_addr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res)
        return 0;
    const uint32_t r = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return r;
}

// Returns the service's verdict, or -1 if no slot, no exchange or no complete reply was had. The
// slot is given back on each path that obtained one.
int tftpd_verifyFile(const char* path, const char* expected, int encrypted) {
    SecReqSlot* s = allocSecReq();
    if (!s)
        return -1;
    SecVerifyReq rq{};
    snprintf(rq.path, sizeof rq.path, "%s", path);
    snprintf(rq.expectedName, sizeof rq.expectedName, "%s", expected);
    rq.encrypted = encrypted ? 1 : 0;
    memcpy(s->req, &rq, sizeof rq);
    s->reqLen = static_cast<int>(sizeof rq);
    int result = -1;
    if (sendSecReq(s, SEC_REQ_VERIFY_FILE, 120) == 0 && s->rep[offsetof(SecRepHdr, status)] == 0) {
        const int status = recvSecRep(s);
        // The length check keeps a short reply from being read as a verdict.
        if (!s->ownFailure && status == SEC_RES_OK && s->repLen >= static_cast<int>(sizeof(SecVerifyRep))) {
            uint32_t r = 0;
            memcpy(&r, s->rep + offsetof(SecVerifyRep, result), sizeof r);
            result = static_cast<int>(r);
        }
    }
    freeSecReq(s);
    return result;
}

int tftpd_udpFetch(const TftpdConfig& cfg, uint32_t server, const char* name, TftpdTemp* out,
                   int cancelFd, TftpReadResult* result) {
    TftpUdpIo u{};
    if (tftpUdp_open(&u, cancelFd) != 0) {
        *result = {};
        // The caller reads the result even after a failure, so it is filled although no read took
        // place.
        result->status = TFTP_READ_SOCKET;
        return result->status;
    }
    u.write = tempWrite;
    u.writeCtx = out;
    const TftpReadIo io = tftpUdp_io(&u);
    // The limit is widened before the multiplication, so the seconds become milliseconds in 64
    // bits.
    const TftpReadParams params{.packetTimeoutMs = cfg.packetTimeoutMs,
                                .retries = cfg.retries,
                                .limitMs = static_cast<int64_t>(cfg.limitSec) * 1000,
                                .maxBytes = cfg.maxBytes};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = server;
    to.sin_port = htons(cfg.port);
    const int st = tftpRead_run(io, params, to, name, result);
    tftpUdp_close(&u);
    return st;
}

TftpdEnv tftpd_defaultEnv() {
    return TftpdEnv{.networkUp = checkNetworkStatus,
                    .records = platformRecords,
                    .resolve = tftpd_resolve,
                    .resolveCtx = nullptr,
                    .lookupServer = lookupTftpServer,
                    .verifyFile = tftpd_verifyFile,
                    .fetch = tftpd_udpFetch};
}

int tftpd_runJob(const TftpdConfig& cfg, const TftpdEnv& env, const TftpdJobRequest& job,
                 int cancelFd) {
    syslog(LOG_INFO, "get %s to %s: kind %u, wait %u, option %u, priority %d", job.remoteName,
           job.localPath, job.kind, job.wait, job.option, job.priority);
    if (!env.networkUp()) {
        syslog(LOG_WARNING, "get %s: the network is down", job.remoteName);
        return TFTPD_NETWORK_DOWN;
    }
    NetworkSettings net{};
    StatusInfo status{};
    // Starts at zero, so unreadable records end below as "no TFTP server".
    TftpServerPair pair{};
    if (env.records(&net, &status) == 0)
        tftpClient_getServers(net, status, env.resolve, env.resolveCtx, &pair);
    if (pair.first == 0) {
        syslog(LOG_WARNING, "get %s: %s", job.remoteName,
               pair.unresolved ? "no TFTP server name resolves" : "no TFTP server");
        return pair.unresolved ? TFTPD_UNRESOLVED : TFTPD_NO_SERVER;
    }
    const uint32_t servers[2] = {pair.first, pair.second};
    int st = TFTPD_NO_SERVER;
    for (uint32_t server : servers) {
        // The pair is filled from the front; a zero ends it.
        if (server == 0)
            break;
        bool answered = false;
        st = tryServer(cfg, env, job, server, cancelFd, &answered);
        // The next server only where this one was never heard, or is not trusted.
        const bool silent = st == TFTP_READ_RETRIES && !answered;
        if (!silent && st != TFTPD_NOT_IN_CTL)
            break;
    }
    return st;
}
