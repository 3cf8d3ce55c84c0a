// radiofab: sets WLAN profile 1 for the factory's network.
#include "radiofab.h"

int main(int argc, char** argv) { return radiofab_main(argc, argv); }
