// The platform's Java application manager, as a model: a registry of the
// installed suites on flash and the way the next installs end, set with
// midletctl. It downloads and runs no code: until a test says "next ok" an
// install fails with "no Java application manager on this board" logged.
#pragma once

// Installs (or, when entry `index` of the services list already holds the id
// of an installed suite, updates) the suite; stores its id into the entry.
// 0 installed, 1 failed.
int installMidletService(int index, const char* url, const char* vendor, const char* version);
// Removes the suite with this id from the registry: 0 removed, 1 not found.
int UninstallMidletService(const char* id);
// Writes id into entry index of the services list (setServicesSettings): 1 stored.
int updateServiceID(int index, const char* id);

// The registry folder ("/flash0/midlet"; NULL the default again): 0, or -1.
int midlet_setFolder(const char* folder);

// How the next installs end: each install takes the first step; the last
// step stays for every later one. count 0 removes the plan (installs fail).
enum MidletNext { MIDLET_NEXT_OK, MIDLET_NEXT_FAIL, MIDLET_NEXT_HANG };
struct MidletStep {
    MidletNext how;
    unsigned seconds;                 // MIDLET_NEXT_HANG: then it fails
};
// 0 written, -1 not.
int midlet_setNext(const MidletStep* steps, int count);

// One registry line per suite: "id url vendor version name" (tab-separated), into out.
// The number of suites, -1 when the registry cannot be read.
int midlet_list(char* out, unsigned size);
