/*
 * Assembles the administration site and runs it. Each page module's table goes into one site,
 * which pagehostMain serves until the program stops. The stop hooks are registered before that
 * call, because it runs them before the engine is freed; the page modules are stopped only after
 * it returns.
 */
#include "cert_pages.h"
#include "fips_pages.h"
#include "pagehost.h"
#include "phonebook_pages.h"
#include "ph_site.h"
#include "upgrade_pages.h"
#include "settings_pages.h"
#include "status_cgi.h"
#include "status_pages.h"
#include "trace_pages.h"

int main() {
    size_t count = 0;
    const SitePage* cert = certPages(&count);
    siteAddPages(cert, count);
    const SitePage* upgrade = upgradePages(&count);
    siteAddPages(upgrade, count);
    const SitePage* settings = settingsPages(&count);
    siteAddPages(settings, count);
    const SitePage* status = statusPages(&count);
    siteAddPages(status, count);
    const SitePage* phonebook = phonebookPages(&count);
    siteAddPages(phonebook, count);
    const SitePage* fips = fipsPages(&count);
    siteAddPages(fips, count);
    SettingsHooks hooks{};
    hooks.account = registerAdminAccount;
    settingsSetHooks(&hooks);
    phAtEngineStop(traceLogsEngineStopping);
    phAtEngineStop(phoneStatusEngineStopping);
    phAtEngineStop(fipsEngineStopping);
    // A copy, so that the CGI hook can be set without touching the shared site.
    PhSite site = *phSite();
    site.externalCgi = RpExternalCgi;
    const int rc = pagehostMain(&site);
    upgradePagesStop();
    certPagesStop();
    settingsPagesStop();
    fipsPagesStop();
    return rc;
}
