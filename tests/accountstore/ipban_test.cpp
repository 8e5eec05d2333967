/*
 * Checks the lookup of a peer's address in the ban list by writing cgi-bin/ipbanned.txt and asking
 * IsBannedIP about a socket. Most sockets only get their ip filled in; one test goes through a
 * real loopback connection. Lists are replaced between lookups, so the tests also rely on the next
 * lookup noticing a new file. Refusals are counted in testhost::errorlog, whose lines add up
 * within a test until it is cleared.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "accountstore/limits.h"
#include "tests/coreclasses/hostilefiles.h"
#include "tests/testhost/testhost.h"

namespace {

using namespace std::string_literals;

class IpBanTest : public StoreTest {
 protected:
  bool BannedAddress(const char* dotted) {
    TSocket sock;
    sock.ip = inet_addr(dotted);
    return IsBannedIP(&sock);
  }
};

struct BanCase {
  const char* what;
  // A std::string because one row holds a zero byte inside the pattern, which a C string would end
  // at.
  std::string file;
  const char* address;
  bool banned;
};

TEST_F(IpBanTest, PatternRules) {
  const std::vector<BanCase> cases = {
      {"wildcards", "10.0.*.*\n", "10.0.3.7", true},
      {"wildcards", "10.0.*.*\n", "10.1.3.7", false},
      {"all", "*.*.*.*\n", "0.0.0.0", true},
      {"all", "*.*.*.*\n", "255.255.255.255", true},
      {"high octets", "255.254.253.252\n", "255.254.253.252", true},
      {"high octets", "255.254.253.252\n", "255.254.253.253", false},
      {"empty fourth", "1.2.3.\n", "1.2.3.0", true},
      {"empty fourth", "1.2.3.\n", "1.2.3.4", false},
      {"trailing text", "1.2.3.4 banned for spam\n", "1.2.3.4", true},
      {"trailing text", "1.2.3.4 banned for spam\n", "1.2.3.5", false},
      {"star with text", "1.2.3.* range\n", "1.2.3.0", true},
      {"star with text", "1.2.3.* range\n", "1.2.3.9", false},
      {"star then byte", "1.2.3.*x\n", "1.2.3.9", false},
      {"star then zero byte", "1.2.3.*\0\n"s, "1.2.3.9", false},
      {"more dots", "1.2.3.4.5\n", "1.2.3.4", true},
      {"decimal", "010.1.1.1\n", "10.1.1.1", true},
      {"decimal", "010.1.1.1\n", "8.1.1.1", false},
      {"space and sign", " 9.+9.9.9\n", "9.9.9.9", true},
      {"crlf", "7.7.7.*\r\n", "7.7.7.200", true},
      {"first of several", "5.5.5.5\n6.6.6.6\n", "6.6.6.6", true},
      {"last line without lf", "5.5.5.5\n6.6.6.6", "6.6.6.6", true},
      // An empty part would read as 0 if these were taken as patterns.
      {"empty second", "1..3.4\n", "1.0.3.4", false},
      {"empty first", ".1.2.3\n", "0.1.2.3", false},
      {"three parts", "1.2.3\n", "1.2.3.0", false},
      {"no dots", "*\n", "1.2.3.4", false},
      {"malformed then good", "1..3.4\n.1.2.3\n1.2.3\n9.9.9.9\n", "9.9.9.9", true},
      {"after empty line", "5.5.5.5\n\n6.6.6.6\n", "5.5.5.5", true},
      {"after empty line", "5.5.5.5\n\n6.6.6.6\n", "6.6.6.6", false},
      {"after crlf empty line", "5.5.5.5\r\n\r\n6.6.6.6\r\n", "6.6.6.6", false},
      {"empty file", "", "0.0.0.0", false},
  };
  for (const BanCase& c : cases) {
    WriteFile("cgi-bin/ipbanned.txt", c.file);
    EXPECT_EQ(BannedAddress(c.address), c.banned) << c.what << ": " << c.address;
  }
}

// A part is worth what strtoint makes of it, also far outside an octet.
TEST_F(IpBanTest, PartsReadAsStrtointReadsThem) {
  // The first two are 2^32 + 1 and -2^32 + 1, which both become 1 if wrapped to 32 bits. Cut to a
  // byte, 256 would match octet 0 and -1 would match 255.
  const char* parts[] = {"4294967297",
                         "-4294967295",
                         "99999999999999999999",
                         "-99999999999999999999",
                         "-0",
                         "+1",
                         " \t1",
                         "256",
                         "-1",
                         "1x",
                         "0x1",
                         "",
                         "+",
                         "- 1"};
  for (const char* part : parts) {
    // The expectation comes from strtoint itself, so this test fixes agreement with it and not a
    // value for each odd string.
    const int value = strtoint(testhost::J(part));
    for (int octet : {0, 1, 255}) {
      WriteFile("cgi-bin/ipbanned.txt", std::string("9.9.9.") + part + "\n");
      EXPECT_EQ(BannedAddress(("9.9.9." + std::to_string(octet)).c_str()), value == octet)
          << "'" << part << "' as the fourth part against " << octet;
      WriteFile("cgi-bin/ipbanned.txt", std::string(part) + ".9.9.9\n");
      // An empty first part makes the line ".9.9.9", which is no pattern, so it bans nothing even
      // if strtoint gives 0. An empty fourth part is still read as a number.
      EXPECT_EQ(BannedAddress((std::to_string(octet) + ".9.9.9").c_str()),
                value == octet && *part != 0)
          << "'" << part << "' as the first part against " << octet;
    }
  }
}

TEST_F(IpBanTest, NoFileOrNoSocketMeansNoBan) {
  EXPECT_FALSE(BannedAddress("1.2.3.4"));
  WriteFile("cgi-bin/ipbanned.txt", "*.*.*.*\n");
  // The list now bans every address, so only the null socket can account for the false.
  EXPECT_FALSE(IsBannedIP(nullptr));
  EXPECT_TRUE(BannedAddress("1.2.3.4"));
}

TEST_F(IpBanTest, ALongListStillBans) {
  std::string file;
  // Lines are 10 to 12 bytes long, so this makes over 8,000 of them, with the third octet starting
  // again after 255. The one exact address goes last, behind them all.
  for (int i = 0; file.size() < 100000; i++) file += "200.1." + std::to_string(i % 256) + ".*\n";
  file += "44.33.22.11\n";
  WriteFile("cgi-bin/ipbanned.txt", file);
  EXPECT_TRUE(BannedAddress("44.33.22.11"));
  EXPECT_TRUE(BannedAddress("200.1.17.3"));
  EXPECT_FALSE(BannedAddress("44.33.22.12"));
}

TEST_F(IpBanTest, AcceptedLoopbackConnection) {
  TSocket listener;
  // Port 0 lets the system choose a free port, which getsockname then reports for the client to
  // connect to.
  listener.Bind(0, false, false);
  ASSERT_NE(listener.sock, 0);
  sockaddr_in addr;
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener.sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  TSocket client;
  client.Connect("127.0.0.1", ntohs(addr.sin_port), false);
  ASSERT_NE(client.sock, 0);
  pollfd p{listener.sock, POLLIN, 0};
  // Waits up to five seconds for the connection to be pending, so that Accept has one to take.
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  std::unique_ptr<TSocket> peer(listener.Accept());
  ASSERT_NE(peer, nullptr);

  WriteFile("cgi-bin/ipbanned.txt", "127.0.0.2\n");
  EXPECT_FALSE(IsBannedIP(peer.get()));
  WriteFile("cgi-bin/ipbanned.txt", "127.0.0.2\n127.0.*.1\n");
  EXPECT_TRUE(IsBannedIP(peer.get()));
  // The listener has no peer: 0.0.0.0.
  EXPECT_FALSE(IsBannedIP(&listener));
}

using hostilefiles::HangGuard;
using hostilefiles::Kind;

// Log lines about the ban list so far.
int BanListLogLines() {
  int n = 0;
  for (const std::string& line : testhost::errorlog) {
    if (line.find("cgi-bin/ipbanned.txt") != std::string::npos) n++;
  }
  return n;
}

TEST_F(IpBanTest, ARefusedListKeepsTheLastGoodOneAndIsLoggedOnce) {
  for (Kind kind : hostilefiles::kAllKinds) {
    SCOPED_TRACE(hostilefiles::Name(kind));
    testhost::errorlog.clear();
    // Clears away what the previous kind left, so that WriteFile makes a plain file again.
    hostilefiles::Remove(Path("cgi-bin/ipbanned.txt"));
    WriteFile("cgi-bin/ipbanned.txt", "1.2.3.4\n");
    // This lookup must succeed first: it loads the list that the refusals below have to fall back
    // on.
    ASSERT_TRUE(BannedAddress("1.2.3.4"));
    hostilefiles::Make(Path("cgi-bin/ipbanned.txt"), kind);
    // Opening a FIFO that has no writer blocks by default, so the lookups run while the guard is
    // in scope.
    HangGuard guard;
    for (int call = 0; call < 3; call++) {
      EXPECT_TRUE(BannedAddress("1.2.3.4"));
      EXPECT_FALSE(BannedAddress("5.6.7.8"));
    }
    // Six lookups met the same refused file, yet only one line may be logged.
    EXPECT_EQ(BanListLogLines(), 1);
  }
  // A good list again is read, and a later refusal is logged again.
  hostilefiles::Remove(Path("cgi-bin/ipbanned.txt"));
  WriteFile("cgi-bin/ipbanned.txt", "5.6.7.8\n");
  EXPECT_TRUE(BannedAddress("5.6.7.8"));
  EXPECT_FALSE(BannedAddress("1.2.3.4"));
  hostilefiles::Make(Path("cgi-bin/ipbanned.txt"), Kind::kFifo);
  EXPECT_TRUE(BannedAddress("5.6.7.8"));
  // The log was last cleared in the final round of the loop: one line from that round and one for
  // this FIFO.
  EXPECT_EQ(BanListLogLines(), 2);
  // Gone means no bans at all.
  ASSERT_EQ(unlink(Path("cgi-bin/ipbanned.txt").c_str()), 0);
  EXPECT_FALSE(BannedAddress("5.6.7.8"));
}

TEST_F(IpBanTest, ListsUpToTheLimitAreReadLargerOnesRefused) {
  const std::string tail = "9.8.7.6\n";
  std::string list(BANLIST_FILE_LIMIT - tail.size(), 'x');
  list[list.size() - 1] = '\n';
  WriteFile("cgi-bin/ipbanned.txt", list + "7.7.7.77\n");  // over by a byte
  EXPECT_FALSE(BannedAddress("7.7.7.77"));                 // no earlier list to keep
  EXPECT_EQ(BanListLogLines(), 1);
  WriteFile("cgi-bin/ipbanned.txt", list + tail);
  EXPECT_TRUE(BannedAddress("9.8.7.6"));
  EXPECT_EQ(BanListLogLines(), 1);
}

TEST_F(IpBanTest, SharedListsBySymlinkOrHardLinkAreHonoured) {
  WriteFile("shared-bans.txt", "4.4.4.*\n");
  const std::string ban = Path("cgi-bin/ipbanned.txt");
  ASSERT_EQ(symlink(Path("shared-bans.txt").c_str(), ban.c_str()), 0);
  EXPECT_TRUE(BannedAddress("4.4.4.9"));
  ASSERT_EQ(unlink(ban.c_str()), 0);
  ASSERT_EQ(link(Path("shared-bans.txt").c_str(), ban.c_str()), 0);
  EXPECT_TRUE(BannedAddress("4.4.4.10"));
  // A dangling symlink is a missing list.
  ASSERT_EQ(unlink(ban.c_str()), 0);
  ASSERT_EQ(symlink(Path("nowhere.txt").c_str(), ban.c_str()), 0);
  EXPECT_FALSE(BannedAddress("4.4.4.9"));
  EXPECT_EQ(BanListLogLines(), 0);
}

TEST_F(IpBanTest, AListChangedLongAfterItWasReadIsReadAgain) {
  // Times well in the past: the list counts as settled when read.
  auto backdate = [this](time_t seconds_ago) {
    const timespec t[2] = {{time(nullptr) - seconds_ago, 0}, {time(nullptr) - seconds_ago, 0}};
    // A failed assertion leaves only the lambda; the test itself goes on.
    ASSERT_EQ(utimensat(AT_FDCWD, Path("cgi-bin/ipbanned.txt").c_str(), t, 0), 0);
  };
  WriteFile("cgi-bin/ipbanned.txt", "1.1.1.1\n");
  backdate(3600);
  EXPECT_TRUE(BannedAddress("1.1.1.1"));
  // Rewritten in place with the same size.
  WriteFile("cgi-bin/ipbanned.txt", "2.2.2.2\n");
  // Both lists are 8 bytes, so size cannot tell them apart; the modification time moves by half an
  // hour and stays well in the past.
  backdate(1800);
  EXPECT_TRUE(BannedAddress("2.2.2.2"));
  EXPECT_FALSE(BannedAddress("1.1.1.1"));
}

}  // namespace
