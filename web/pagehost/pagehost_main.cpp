#include "pagehost.h"

int main() { return pagehostMain(nullptr); }
