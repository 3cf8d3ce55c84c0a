// /sbin/seald: the image-authentication server; it takes no arguments.
#include "seald_srvr.h"

int main() {
    const SealdSrvCfg cfg = sealdSrv_defaults();
    return sealdSrv_run(&cfg);
}
