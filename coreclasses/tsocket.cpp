#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "coreclasses/coreclasses.h"

int gotbytes = 0;
int sentbytes = 0;

namespace {

const int READ_CHUNK = 8192;

// The totals run for the life of the server; let them wrap, not overflow.
void AddTo(int* total, long n) {
  *total = static_cast<int>(static_cast<unsigned int>(*total) + static_cast<unsigned int>(n));
}

// sock 0 stands for "no socket", so a descriptor that came out as 0 is
// moved elsewhere. Returns -1 when fd is -1 or cannot be moved.
int AboveZero(int fd) {
  if (fd != 0) return fd;
  const int moved = fcntl(0, F_DUPFD_CLOEXEC, 1);
  close(0);
  return moved;
}

// One descriptor, retried on EINTR; the revents, or 0 when nothing came.
short PollOne(int fd, short events, int timeout) {
  pollfd p;
  p.fd = fd;
  p.events = events;
  p.revents = 0;
  int n;
  do {
    n = poll(&p, 1, timeout);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? p.revents : 0;
}

// A zero-timeout poll; poll has no FD_SETSIZE limit. The event masks are
// the ones select reports a descriptor ready for.
bool Ready(int fd, short events, short ready) { return (PollOne(fd, events, 0) & ready) != 0; }

bool Readable(int fd) { return Ready(fd, POLLIN, POLLIN | POLLHUP | POLLERR); }

bool Writable(int fd) { return Ready(fd, POLLOUT, POLLOUT | POLLERR); }

bool Lookup(const JString& server, in_addr_t* addr) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(server.text(), nullptr, &hints, &found) != 0 || !found) return false;
  bool ok = false;
  if (found->ai_family == AF_INET && found->ai_addr) {
    *addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ok = true;
  }
  freeaddrinfo(found);
  return ok;
}

// An interrupted connect goes on in the background; wait for its outcome
// instead of starting a second attempt.
bool ConnectTo(int fd, const sockaddr_in& addr) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINTR) return false;
  if (PollOne(fd, POLLOUT, -1) == 0) return false;
  int soerr = 0;
  socklen_t len = sizeof soerr;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
}

}  // namespace

TSocket::TSocket()
    : sock(0), error(SOCKET_OK), block(false), ip(0), udp(false), hasudpsender(false) {
  memset(&udpsender, 0, sizeof udpsender);
}

TSocket::~TSocket() {
  if (sock != 0) close(sock);
}

void TSocket::Connect(const JString& server, int port, bool blocked) {
  // Reopening must not leak the old descriptor.
  if (sock != 0) close(sock);
  sock = 0;
  udp = false;
  hasudpsender = false;
  block = blocked;
  // The system reads the text only up to a zero byte, so such a text would
  // name some other host than the one asked for, dotted or not.
  if (server.length() == 0 || server.indexOf('\0') >= 0) {
    error = SOCKET_NO_SOCKET;
    return;
  }
  const int fd = AboveZero(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd < 0) {
    error = SOCKET_NO_SOCKET;
    return;
  }
  sock = fd;
  in_addr_t ipaddr = inet_addr(server.text());
  if (ipaddr == INADDR_NONE && !Lookup(server, &ipaddr)) {
    Close();
    error = SOCKET_NO_SOCKET;
    return;
  }
  ip = ipaddr;
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = ipaddr;
  if (!ConnectTo(sock, addr)) {
    Close();
    error = SOCKET_CONNECT_FAILED;
    return;
  }
  if (!block) SetNonBlocking();
}

void TSocket::Bind(int port, bool blocking, bool useudp) {
  if (sock != 0) close(sock);
  sock = 0;
  hasudpsender = false;
  block = blocking;
  udp = useudp;
  const int fd = AboveZero(udp ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)
                               : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd < 0) {
    error = SOCKET_NO_SOCKET;
    return;
  }
  sock = fd;
  const int one = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // A listener that cannot listen is as useless as an unbound one.
  if (bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      (!udp && listen(sock, 1) != 0)) {
    Close();
    error = SOCKET_BIND_FAILED;
    return;
  }
  if (!block) SetNonBlocking();
}

TSocket* TSocket::Accept() {
  if (sock == 0) return nullptr;
  sockaddr_in peer;
  socklen_t len = sizeof peer;
  int fd;
  do {
    len = sizeof peer;
    fd = accept4(sock, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  fd = AboveZero(fd);
  if (fd < 0) return nullptr;
  TSocket* accepted = new TSocket;
  accepted->sock = fd;
  accepted->ip = peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0;
  accepted->block = block;
  // Linux does not pass O_NONBLOCK on to accepted descriptors.
  if (!block) accepted->SetNonBlocking();
  return accepted;
}

JString TSocket::Read() {
  std::string buffer;
  while (sock != 0) {
    if ((!block || !buffer.empty()) && !Readable(sock)) break;
    sockaddr_in from;
    socklen_t fromlen = sizeof from;
    ssize_t n;
    do {
      fromlen = sizeof from;
      n = udp ? recvfrom(sock, filebuf, READ_CHUNK, 0, reinterpret_cast<sockaddr*>(&from), &fromlen)
              : recv(sock, filebuf, READ_CHUNK, 0);
    } while (n < 0 && errno == EINTR);
    if (n >= 0 && udp) {
      udpsender = from;
      hasudpsender = true;
    }
    if (n > 0) {
      buffer.append(filebuf, static_cast<size_t>(n));
      AddTo(&gotbytes, n);
    } else if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) Close();
      if (sock == 0 || !block) break;
    } else if (!udp) {
      Close();
    }
    // An empty datagram carries nothing and ends nothing.
  }
  JString result;
  result.addbuffer(buffer.data(), static_cast<int>(buffer.size()));
  return result;
}

int TSocket::Send(const JString& str) {
  if (sock == 0 || str.length() == 0) return 0;
  if (udp && !hasudpsender) return -1;
  if (!block && !Writable(sock)) return -1;
  ssize_t n;
  do {
    // A peer that went away must not raise SIGPIPE in the server.
    n = udp ? sendto(sock, str.text(), static_cast<size_t>(str.length()), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&udpsender), sizeof udpsender)
            : send(sock, str.text(), static_cast<size_t>(str.length()), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n > 0) AddTo(&sentbytes, n);
  if (n == 0) Close();
  return n < 0 ? -1 : static_cast<int>(n);
}

void TSocket::Close() {
  if (sock == 0) return;
  // Linux releases the descriptor even when close is interrupted, so it is
  // never retried.
  close(sock);
  sock = 0;
  error = SOCKET_CLOSED;
}

void TSocket::SetNonBlocking() {
  block = false;
  if (sock != 0) fcntl(sock, F_SETFL, O_NONBLOCK);
}

JString TSocket::GetIP() {
  in_addr addr;
  addr.s_addr = ip;
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &addr, text, sizeof text)) return JString();
  return JString(text);
}
