// keysmith: exports the factory certificate with its key and issuing CA as
// a PKCS#12 file (kept when one exists). Exit status 0, or 1 on failure.
#include "keysmith.h"

int main() { return Convert_MIC_To_PKCS12() == 0 ? 0 : 1; }
