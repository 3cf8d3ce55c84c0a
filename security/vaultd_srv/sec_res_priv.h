// Inside vaultd_srv: what the resources and the identities' store share.
#pragma once

// Drops both identities (freeResources, and initResources before it loads them).
void secRes_releaseIdentities();
