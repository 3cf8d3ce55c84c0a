#include "cert_pages.h"
#include "pagehost.h"
#include "ph_site.h"

int main() {
    size_t count = 0;
    const SitePage* cert = certPages(&count);
    siteAddPages(cert, count);
    const int rc = pagehostMain(phSite());
    certPagesStop();
    return rc;
}
