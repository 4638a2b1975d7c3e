// OSocketOwner: which local account owns the other end of a TCP connection
// that this machine accepted. The kernel's socket diagnostics (NETLINK_SOCK_DIAG,
// inet_diag) look the client's socket up by its four-tuple, IPv4 and IPv6, and
// name the owner of its inode. The answer is known right after accept, before
// anything is read from the connection.
#ifndef TOV_PLATFORMLIB_OSOCKETOWNER_H
#define TOV_PLATFORMLIB_OSOCKETOWNER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <vector>

class OSocketOwner {
 public:
  // The account owning the client's socket of the connected TCP socket
  // descriptor (an accepted connection). False when no owner can be found:
  // the client is on another machine, its socket is already closed (a closed
  // socket keeps no owner), or the query failed.
  static bool peerUid(int descriptor, uid_t* uid);
  // One accepted connection by its two ends, as accept and its listener name
  // them: the look-up needs no call on the connection's descriptor.
  struct Connection {
    sockaddr_storage own;   // this machine's end
    sockaddr_storage peer;  // the client's end
  };
  // The owners of many connections' clients, asked of the kernel in one go
  // (a flood is looked up a batch at a time): found[i] tells, as peerUid
  // answers, whether uids[i] holds the owner of connections[i].
  static void peerUids(const Connection* connections, size_t count, uid_t* uids, bool* found);
  // The accounts owning the TCP sockets listening on port that a connection
  // to the loopback could reach: those bound to 127.0.0.1, ::1, ::ffff:127.0.0.1
  // or an unspecified address, IPv4 and IPv6 alike. False when the kernel
  // could not be asked; an empty list means nobody listens there.
  static bool listenerUids(uint16_t port, std::vector<uid_t>* uids);
};

#endif  // TOV_PLATFORMLIB_OSOCKETOWNER_H
