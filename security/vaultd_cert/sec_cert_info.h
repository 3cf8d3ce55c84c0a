// Summaries of the phone's own certificates (MIC and LSC): the body of the
// CERT_INFO reply and the "CE" section of list_status.
#pragma once

#include "sec_kit.h"
#include "sec_req.h"

// Fills info for info->certType (0 MIC, 1 LSC); every other field starts at
// 0. 0, also when there is no such certificate (hasCert 0); 1 for no info.
int obtainCredInfo(CertInfo* info);

// The same from a certificate (and whether its identity is complete).
void secCert_summary(const SecKitCert* cert, int present, CertInfo* info);

void dumpCertInfo(uint32_t certType);
void dumpAllCertInfo();   // " * BEGIN cert info", MIC, LSC, " * END   cert info"
