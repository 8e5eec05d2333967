/*
 * Exercises TSocket over real loopback sockets: TCP connect, bind, accept, read and send in
 * blocking and non-blocking mode, then UDP. Many tests build a Pair, which binds a listener to a
 * port the kernel picks, connects a client and accepts the other end. They drive one end through
 * TSocket and check the bytes, sock and error that result, with raw system calls as a second
 * witness. A sock of 0 stands for no open socket, and error tells why. The counters gotbytes and
 * sentbytes are not tied to one socket, so tests compare differences.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "coreclasses/coreclasses.h"
#include "tests/support/testbytes.h"

namespace {

using testsupport::Bytes;
using testsupport::J;

// Tests bind to port 0, so the real port has to be asked of the kernel. The result is in host byte
// order, or -1 when fd is not an open socket.
int PortOf(int fd) {
  sockaddr_in addr;
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

// Takes the port in host byte order; port 0 lets bind pick a free one.
sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Asks the kernel for the mode, so that a test can hold it against what TSocket's block member
// claims.
bool NonBlockingFlag(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Waits until fd has something to read, so tests do not depend on timing.
bool WaitReadable(int fd) {
  // A closed TSocket has sock 0, which as a descriptor would be standard input; give up at once
  // rather than poll that.
  if (fd <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  // A hang-up or an error also makes poll return 1, so a closed peer counts as readable. Five
  // seconds without any event gives false.
  return poll(&p, 1, 5000) == 1;
}

// A listener on a free port, and a client connected to it through TSocket.
struct Pair {
  TSocket listener;
  TSocket client;
  // Owns what Accept returned; null when no connection was taken, so tests assert it before use.
  std::unique_ptr<TSocket> server;

  // Bind and Connect take a blocking flag, hence the negation. Bind's last argument selects UDP.
  explicit Pair(bool nonblocking = true) {
    listener.Bind(0, !nonblocking, false);
    // The kernel completes the handshake from the listener's backlog, so even a blocking connect
    // returns before Accept is called on this same thread.
    client.Connect("127.0.0.1", PortOf(listener.sock), !nonblocking);
    // A non-blocking Accept returns null if the connection is not queued yet; a blocking one waits
    // by itself.
    if (nonblocking) WaitReadable(listener.sock);
    server.reset(listener.Accept());
  }
};

TEST(SocketTest, ConnectReachesALoopbackListener) {
  Pair p;
  ASSERT_NE(p.listener.sock, 0);
  ASSERT_NE(p.client.sock, 0);
  ASSERT_NE(p.server, nullptr);
  EXPECT_EQ(p.client.error, SOCKET_OK);
  // The ip member is kept in network byte order.
  EXPECT_EQ(p.client.ip, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(Bytes(p.client.GetIP()), "127.0.0.1");
  EXPECT_FALSE(p.client.block);
  EXPECT_TRUE(NonBlockingFlag(p.client.sock));
  // Descriptors must not leak into programs the server starts.
  EXPECT_TRUE(fcntl(p.client.sock, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(p.server->sock, F_GETFD) & FD_CLOEXEC);
}

TEST(SocketTest, ConnectByNameResolvesLocalhost) {
  TSocket listener;
  listener.Bind(0, true, false);
  TSocket client;
  client.Connect("localhost", PortOf(listener.sock), true);
  ASSERT_NE(client.sock, 0);
  EXPECT_EQ(Bytes(client.GetIP()), "127.0.0.1");
  EXPECT_TRUE(client.block);
  EXPECT_FALSE(NonBlockingFlag(client.sock));
}

TEST(SocketTest, ConnectFailures) {
  TSocket empty;
  empty.Connect("", 80, false);
  EXPECT_EQ(empty.sock, 0);
  EXPECT_EQ(empty.error, SOCKET_NO_SOCKET);

  // What comes before the zero byte would connect.
  TSocket listener;
  listener.Bind(0, true, false);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    TSocket zero;
    zero.Connect(J(std::string(host) + std::string("\0x", 2)), PortOf(listener.sock), true);
    EXPECT_EQ(zero.sock, 0);
    EXPECT_EQ(zero.error, SOCKET_NO_SOCKET);
  }

  // A bound socket that does not listen holds the port, so nobody can
  // start listening there while the connection is refused.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in any = Loopback(0);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  TSocket refused;
  refused.Connect("127.0.0.1", PortOf(holder), false);
  EXPECT_EQ(refused.sock, 0);
  EXPECT_EQ(refused.error, SOCKET_CONNECT_FAILED);
  close(holder);
}

TEST(SocketTest, BindToAPortInUseFails) {
  TSocket holder;
  holder.Bind(0, false, false);
  ASSERT_NE(holder.sock, 0);
  TSocket second;
  // The holder is still listening, so asking for its exact port must fail and leave no descriptor
  // behind.
  second.Bind(PortOf(holder.sock), false, false);
  EXPECT_EQ(second.sock, 0);
  EXPECT_EQ(second.error, SOCKET_BIND_FAILED);
}

TEST(SocketTest, AcceptWithNothingPendingAndInheritedMode) {
  TSocket listener;
  listener.Bind(0, false, false);
  ASSERT_NE(listener.sock, 0);
  EXPECT_TRUE(NonBlockingFlag(listener.sock));
  // Nothing pending is no error: the result is null and error stays SOCKET_OK.
  EXPECT_EQ(listener.Accept(), nullptr);
  EXPECT_EQ(listener.error, SOCKET_OK);

  Pair nb(true);
  ASSERT_NE(nb.server, nullptr);
  EXPECT_FALSE(nb.server->block);
  // On Linux an accepted descriptor does not inherit O_NONBLOCK from its listener, so the mode has
  // to be carried over explicitly. Both modes are checked for that reason.
  EXPECT_TRUE(NonBlockingFlag(nb.server->sock));

  Pair blocking(false);
  ASSERT_NE(blocking.server, nullptr);
  EXPECT_TRUE(blocking.server->block);
  EXPECT_FALSE(NonBlockingFlag(blocking.server->sock));
}

TEST(SocketTest, GetIPOfAcceptedAndBoundSockets) {
  Pair p;
  ASSERT_NE(p.server, nullptr);
  EXPECT_EQ(p.server->ip, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(Bytes(p.server->GetIP()), "127.0.0.1");
  EXPECT_EQ(p.listener.ip, 0u);
  EXPECT_EQ(Bytes(p.listener.GetIP()), "0.0.0.0");
  TSocket fresh;
  // This socket was never opened: GetIP formats the ip member alone.
  fresh.ip = inet_addr("10.20.30.40");
  EXPECT_EQ(Bytes(fresh.GetIP()), "10.20.30.40");
}

TEST(SocketTest, NonBlockingReadWithNothingPendingStaysOpen) {
  Pair p;
  ASSERT_NE(p.server, nullptr);
  const int fd = p.server->sock;
  EXPECT_EQ(Bytes(p.server->Read()), "");
  // An empty result alone could also mean closure; the unchanged descriptor tells the two apart.
  EXPECT_EQ(p.server->sock, fd);
  EXPECT_EQ(p.server->error, SOCKET_OK);
}

TEST(SocketTest, PeerSendsThenClosesGivesBytesThenClosure) {
  Pair p;
  ASSERT_NE(p.server, nullptr);
  // Several receive chunks, with zero bytes in them.
  std::string data(20000, 'x');
  // Every seventh byte gets its index modulo 256, which is zero at multiples of 1792 (7 * 256): 0,
  // 1792, 3584 and so on. Code that stopped at a zero byte would lose data.
  for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>(i % 256);
  const int gotbefore = gotbytes;
  ASSERT_EQ(p.client.Send(J(data)), static_cast<int>(data.size()));
  p.client.Close();
  EXPECT_EQ(p.client.sock, 0);
  EXPECT_EQ(p.client.error, SOCKET_CLOSED);

  ASSERT_TRUE(WaitReadable(p.server->sock));
  // One Read must drain all chunks and also meet the end of the stream, so it returns the full
  // data and leaves the socket closed.
  EXPECT_EQ(Bytes(p.server->Read()), data);
  EXPECT_EQ(p.server->sock, 0);
  EXPECT_EQ(p.server->error, SOCKET_CLOSED);
  EXPECT_EQ(gotbytes - gotbefore, static_cast<int>(data.size()));
  EXPECT_EQ(Bytes(p.server->Read()), "");
}

TEST(SocketTest, BlockingReadTakesWhatIsWaitingWithoutWaitingForMore) {
  Pair p(false);
  ASSERT_NE(p.server, nullptr);
  ASSERT_EQ(p.client.Send("hello"), 5);
  ASSERT_EQ(p.client.Send(" world"), 6);
  // Blocks for the first bytes, then returns; the connection stays up.
  std::string got = Bytes(p.server->Read());
  // TCP keeps no message borders: the first Read may give "hello" alone or all 11 bytes. The check
  // on sock stops the loop if the connection was closed.
  for (int i = 0; i < 100 && got.size() < 11 && p.server->sock != 0; i++) {
    got += Bytes(p.server->Read());
  }
  EXPECT_EQ(got, "hello world");
  EXPECT_NE(p.server->sock, 0);
}

TEST(SocketTest, SendCountsAndEmptyText) {
  Pair p;
  ASSERT_NE(p.server, nullptr);
  const int fd = p.client.sock;
  EXPECT_EQ(p.client.Send(""), 0);
  EXPECT_EQ(p.client.sock, fd);
  const int sentbefore = sentbytes;
  EXPECT_EQ(p.client.Send("abc"), 3);
  EXPECT_EQ(sentbytes - sentbefore, 3);
}

TEST(SocketTest, SendOnAFullBufferReturnsMinusOneAndStaysOpen) {
  Pair p;
  ASSERT_NE(p.server, nullptr);
  const JString chunk = J(std::string(65536, 'z'));
  int result = 0;
  // Up to 10000 chunks of 65536 bytes, about 655 MB, is far more than the socket buffers hold, so
  // -1 should end the loop well before its bound. A partial count does not end it.
  for (int i = 0; i < 10000 && result != -1; i++) result = p.client.Send(chunk);
  EXPECT_EQ(result, -1);
  EXPECT_NE(p.client.sock, 0);
  EXPECT_EQ(p.client.error, SOCKET_OK);
  // The peer never reads; it sees the data once it does.
  EXPECT_FALSE(Bytes(p.server->Read()).empty());
}

TEST(SocketTest, SendToAClosedPeerDoesNotKillTheProcess) {
  Pair p;
  ASSERT_NE(p.server, nullptr);
  // Deleting the accepted socket closes its descriptor, which closes the peer's side.
  p.server.reset();
  // The first send may still be taken; the peer answers it with a reset,
  // which a later one meets.
  int result = p.client.Send("ping");
  if (result != -1) {
    // With no events requested, poll reports only errors and hang-ups, so the peer's ordinary end
    // of stream does not wake it too early.
    pollfd reset{p.client.sock, 0, 0};
    EXPECT_EQ(poll(&reset, 1, 5000), 1) << "no reset came";
    result = p.client.Send("ping");
  }
  // Writing to a broken connection raises SIGPIPE by default, which would end the test program
  // before this line.
  EXPECT_EQ(result, -1);
}

TEST(SocketTest, ClosedSocketReturnsAtOnce) {
  Pair p;
  ASSERT_NE(p.server, nullptr);
  p.server->Close();
  // A second Close must change nothing.
  p.server->Close();
  EXPECT_EQ(p.server->sock, 0);
  EXPECT_EQ(p.server->error, SOCKET_CLOSED);
  EXPECT_EQ(Bytes(p.server->Read()), "");
  // Send gives 0 on a closed socket, unlike the -1 of an open one that cannot take data.
  EXPECT_EQ(p.server->Send("x"), 0);
  p.listener.Close();
  EXPECT_EQ(p.listener.Accept(), nullptr);
}

TEST(SocketTest, DestructorClosesAnOpenDescriptor) {
  int fd;
  {
    TSocket s;
    s.Bind(0, false, false);
    fd = s.sock;
    ASSERT_NE(fd, 0);
    ASSERT_NE(fcntl(fd, F_GETFD), -1);
  }
  // fcntl fails on a closed descriptor. No descriptor may be opened between the block's end and
  // here, or the number could be in use again.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(SocketTest, ReopeningReleasesTheOldDescriptor) {
  TSocket s;
  s.Bind(0, false, false);
  ASSERT_NE(s.sock, 0);
  const int port = PortOf(s.sock);
  // Reopens as UDP, whose ports are separate from TCP's, so the new socket cannot itself occupy
  // the old TCP port.
  s.Bind(0, false, true);
  ASSERT_NE(s.sock, 0);
  // The old listener would still hold its port if it had leaked.
  TSocket again;
  again.Bind(port, false, false);
  EXPECT_NE(again.sock, 0);
  EXPECT_EQ(again.error, SOCKET_OK);
}

TEST(SocketTest, UdpReplyGoesToTheLastSender) {
  TSocket server;
  server.Bind(0, false, true);
  ASSERT_NE(server.sock, 0);
  const int port = PortOf(server.sock);
  // No datagram has come in yet, so there is nobody to reply to.
  EXPECT_EQ(server.Send("early"), -1);

  int clients[2];
  for (int& c : clients) {
    c = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(c, 0);
    sockaddr_in local = Loopback(0);
    ASSERT_EQ(bind(c, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  }
  const sockaddr_in to = Loopback(port);
  const auto* dest = reinterpret_cast<const sockaddr*>(&to);

  // An empty datagram reads as nothing and leaves the socket open.
  ASSERT_EQ(sendto(clients[0], "", 0, 0, dest, sizeof to), 0);
  ASSERT_TRUE(WaitReadable(server.sock));
  EXPECT_EQ(Bytes(server.Read()), "");
  EXPECT_NE(server.sock, 0);

  ASSERT_EQ(sendto(clients[0], "one", 3, 0, dest, sizeof to), 3);
  ASSERT_EQ(sendto(clients[1], "two", 3, 0, dest, sizeof to), 3);
  ASSERT_TRUE(WaitReadable(server.sock));
  std::string got = Bytes(server.Read());
  // Both datagrams may come from one Read or from several; go on until all 6 bytes are there.
  for (int i = 0; i < 10 && got.size() < 6 && WaitReadable(server.sock); i++) {
    got += Bytes(server.Read());
  }
  EXPECT_EQ(got, "onetwo");
  EXPECT_EQ(ntohs(server.udpsender.sin_port), PortOf(clients[1]));

  EXPECT_EQ(server.Send("reply"), 5);
  ASSERT_TRUE(WaitReadable(clients[1]));
  char buf[16];
  EXPECT_EQ(recv(clients[1], buf, sizeof buf, MSG_DONTWAIT), 5);
  EXPECT_EQ(std::string(buf, 5), "reply");
  // The first client must have received nothing; MSG_DONTWAIT makes recv fail instead of waiting.
  EXPECT_EQ(recv(clients[0], buf, sizeof buf, MSG_DONTWAIT), -1);
  for (int c : clients) close(c);
}

TEST(SocketTest, PollsWorkOnDescriptorsAboveTheSelectLimit) {
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // With the usual FD_SETSIZE of 1024 this asks for 1088 descriptors.
  const rlim_t want = FD_SETSIZE + 64;
  if (lim.rlim_cur < want) {
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) GTEST_SKIP() << "descriptor limit";
    // Only the soft limit is raised, and it stays raised for later tests in the same process.
    lim.rlim_cur = want;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  Pair p;
  ASSERT_NE(p.server, nullptr);
  // Yields the lowest free descriptor from FD_SETSIZE + 10 up, a number that an fd_set cannot
  // hold.
  const int high = fcntl(p.server->sock, F_DUPFD_CLOEXEC, FD_SETSIZE + 10);
  ASSERT_GE(high, static_cast<int>(FD_SETSIZE));
  close(p.server->sock);
  // From here the TSocket owns the high descriptor; the old one had to be closed by hand because
  // nothing refers to it any more.
  p.server->sock = high;
  EXPECT_EQ(Bytes(p.server->Read()), "");
  ASSERT_EQ(p.client.Send("far"), 3);
  ASSERT_TRUE(WaitReadable(high));
  EXPECT_EQ(Bytes(p.server->Read()), "far");
  EXPECT_EQ(p.server->Send("back"), 4);
}

}  // namespace
