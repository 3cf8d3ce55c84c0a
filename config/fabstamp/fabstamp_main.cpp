/*
 * Hands the command line to fabMain and exits with its result.
 */
#include "fabstamp.h"

int main(int argc, char** argv) { return fabMain(argc, argv); }
