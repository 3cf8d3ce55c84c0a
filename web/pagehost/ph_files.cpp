// File port, until the web server has one: "/FS/" finds nothing and a file
// field cannot be stored.
#include "pagehost.h"

namespace {
constexpr RpErrorCode kSfNoFileSystem = -1201;
}

RpErrorCode SfStartUp(int) { return eRpNoError; }
RpErrorCode SfShutDown(void) { return eRpNoError; }
RpErrorCode SfQueueOpenRead(stcpConnection, const char*) { return eSfNotFound; }
RpErrorCode SfPollOpenRead(stcpConnection, int* done, uint32_t*, RpDataType*, int*) {
    *done = 1;
    return eSfNotFound;
}
RpErrorCode SfQueueCreate(stcpConnection, const char*) { return kSfNoFileSystem; }
RpErrorCode SfPollCreate(stcpConnection, int* done) {
    *done = 1;
    return kSfNoFileSystem;
}
RpErrorCode SfQueueRead(stcpConnection, char*, uint32_t) { return kSfNoFileSystem; }
RpErrorCode SfPollRead(stcpConnection, int* done, int*, uint32_t*) {
    *done = 1;
    return kSfNoFileSystem;
}
RpErrorCode SfQueueWrite(stcpConnection, const char*, uint32_t) { return kSfNoFileSystem; }
RpErrorCode SfPollWrite(stcpConnection, int* done, uint32_t*) {
    *done = 1;
    return kSfNoFileSystem;
}
RpErrorCode SfQueueClose(stcpConnection) { return eRpNoError; }
RpErrorCode SfPollClose(stcpConnection, int* done) {
    *done = 1;
    return eRpNoError;
}

// Nothing is ever queued to a worker for a file yet.
void phFileOperation(int, stcpConnection) {}
