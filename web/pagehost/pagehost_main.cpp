#include "pagehost.h"
#include "ph_site.h"

int main() { return pagehostMain(phSite()); }
