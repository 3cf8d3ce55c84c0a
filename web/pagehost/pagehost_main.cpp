#include "cert_pages.h"
#include "pagehost.h"
#include "ph_site.h"
#include "upgrade_pages.h"

int main() {
    size_t count = 0;
    const SitePage* cert = certPages(&count);
    siteAddPages(cert, count);
    const SitePage* upgrade = upgradePages(&count);
    siteAddPages(upgrade, count);
    const int rc = pagehostMain(phSite());
    upgradePagesStop();
    certPagesStop();
    return rc;
}
