// prefimport: loads a configuration package and deletes it.
#include "prefimport.h"

int main(int argc, char** argv) { return prefimport_main(argc, argv); }
