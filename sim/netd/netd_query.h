// The peer of the lease query `getdhcpinfo`: netd's INETD_MESSAGE_QUE, whose
// command 5 is answered with the network record on DHCP_GET_MESSAGE_QUE,
// typed with the asker's pid.
#pragma once

struct NetworkSettings;
struct NetdQuery;

// Makes the queue (0600) and starts the thread that alone reads it and
// answers; `lease` fills the record (0 on success). Null when the queue
// cannot be made.
NetdQuery* netdQuery_start(int (*lease)(NetworkSettings* out));
// Removes the queue, which ends the thread's wait, and joins it.
void netdQuery_stop(NetdQuery* q);
