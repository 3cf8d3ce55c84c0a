// Common helpers of the security service: the list container of the fixed
// tables, socket-mode and address helpers, and whole-file helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Every element of a listed table starts with these two links.
struct SecListElem {
    SecListElem* next;
    SecListElem* prev;
};

struct SecList {
    SecListElem* freeHead;
    uint32_t freeCount;
    SecListElem* usedHead;  // newest
    SecListElem* usedTail;  // oldest: tables walk from here
    uint32_t usedCount;
};

void secListInit(SecList* list);
void secListAdd(SecList* list, SecListElem* elem);   // onto the free list
SecListElem* secListGet(SecList* list);              // free -> head of used; null when none
void secListDel(SecList* list, SecListElem* elem);   // used -> free

int isBlocking(int fd);
int setBlocking(int fd);
int setNonBlocking(int fd);

struct msghdr;
// True when a datagram received with SO_PASSCRED came from root or from this
// process's own user: the security sockets serve only the handset's programs.
bool secPeerAllowed(msghdr* mh);
// The sender's process id from those credentials, 0 when none came.
pid_t secPeerPid(msghdr* mh);

int secIsPath(const char* text);
int secIsIpAddr(const char* text);
// Results live in per-thread buffers, valid until the thread's next call.
const char* secResolveName(const char* host);
const char* secResolveAddr(const char* dotted);

// A whole file in a buffer of the crypto kit's allocator.
struct SecFile {
    unsigned char* data;
    uint32_t len;
};

int secFindFile(const char* path);
int secLoadFile(const char* path, SecFile* file);
int secLoadEncFile(const char* path, SecFile* file);
void secFreeFile(SecFile* file);  // clears the bytes before they go back
int secCreateDir(const char* path, mode_t mode);
int secCreateFile(const char* path, mode_t mode);
int secDelFile(const char* path);
long secGetFileSize(const char* path);
int secReplaceFile(const char* src, const char* dst);
