// The enrolment program's HTTP/1.1 client for the CA's GetCACert: one GET,
// directly or through a proxy, bounded in time; the answer's CA certificates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct SecKitCert;
struct SecKitLib;

constexpr size_t kGcHttpMaxBody = 64 * 1024;

// Time for the client's waits and the fetch's pauses; tests give their own.
struct GcClock {
    int64_t (*nowMs)();           // monotonic
    void (*sleepMs)(int64_t ms);
};
void GC_setClock(const GcClock* clock);  // null: the system's
const GcClock& GC_clock();

struct GcHttpAnswer {
    int status;
    std::string contentType;
    std::vector<unsigned char> body;
};

// An answer held whole in data: 0 with out filled, 1 when more bytes are
// needed, -1 when it is malformed or over the limit. The body has a
// Content-Length or chunked transfer coding; with neither it runs to the
// close (`closed`: the peer has closed after data).
int GC_httpParse(const unsigned char* data, size_t len, GcHttpAnswer* out, bool closed = false);

// http://host[:port]/path?query, through proxy (http://host:port) when set;
// connect and the whole answer within timeoutSec. 0, else -1 (logged).
int GC_httpGet(const std::string& url, const std::string& proxy, int timeoutSec,
               GcHttpAnswer* out);

// The CA certificates of a GetCACert answer: "application/x-x509-ca-cert"
// is one DER certificate, "application/x-x509-ca-ra-cert" a degenerate
// PKCS#7 whose certificates keep their order. The DER of each in ders: 0,
// else -1 (another status or type, or a body that does not parse).
int GC_caCertsFromAnswer(const GcHttpAnswer& a, SecKitLib* lib,
                         std::vector<std::vector<unsigned char>>* ders);
