// Shared by the certificate pages' files.
#pragma once

#include <string>

#include "cert_pages.h"

extern const SitePage kCertMainPages[];
extern const size_t kCertMainPageCount;
extern const SitePage kCertReqPages[];
extern const size_t kCertReqPageCount;

// HTML-escaped text.
std::string certEscape(const char* text);
// Leads to the status message section/message through WPRedirectToHttps.
void certStatus(RpHandle h, int section, int message);
