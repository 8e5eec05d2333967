// The server and the web site as two users that share one group, cgi-bin
// the site's in that group, mode 2770, the server under umask 022: the web
// user can neither read nor write any file that holds a password, whatever
// group the server's files would get. Needs root to be the two users (by
// numeric ids; the user database is not touched).
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "accountstore/backgroundwriter.h"
#include "tests/accountstore/faultfiles.h"
#include "tests/testhost/testhost.h"

namespace {

const uid_t kServer = 4242;
const gid_t kServerOwn = 4242;  // a group of the server's alone
const gid_t kShared = 4343;
const uid_t kWeb = 4244;

std::string Octal(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

class OwnFilesAsTwoUsersTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << "two users need root";
    for (const char* rel : {"", "accounts", "guilds"}) {
      ASSERT_EQ(chown(Path(rel).c_str(), kServer, kShared), 0) << rel;
      ASSERT_EQ(chmod(Path(rel).c_str(), 0755), 0) << rel;
    }
    ASSERT_EQ(chown(Path("cgi-bin").c_str(), kWeb, kShared), 0);
    ASSERT_EQ(chmod(Path("cgi-bin").c_str(), 02770), 0);
  }

  // body's output, run as uid with primary group gid, in kShared too, and
  // umask 022.
  static std::string As(uid_t uid, gid_t gid, const std::function<std::string()>& body) {
    return testhost::InChild([&]() -> std::string {
      const gid_t groups[] = {kShared};
      umask(022);
      if (setgroups(1, groups) != 0 || setresgid(gid, gid, gid) != 0 ||
          setresuid(uid, uid, uid) != 0) {
        return std::string("cannot become ") + std::to_string(uid) + ": " + strerror(errno);
      }
      return body();
    });
  }

  // The web site's request, made as the reference site makes it.
  void Request(const std::string& lines) {
    const std::string path = Path("cgi-bin/newaccounts.txt");
    EXPECT_EQ(As(kWeb, kShared,
                 [&]() -> std::string {
                   const int fd =
                       open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
                   if (fd < 0 || write(fd, lines.data(), lines.size()) !=
                                     static_cast<ssize_t>(lines.size())) {
                     return "cannot write the request";
                   }
                   close(fd);
                   return "";
                 }),
              "");
  }

  // The files of rels that the web user can open, to read or to write.
  std::string WebOpens(const std::vector<std::string>& rels) {
    return As(kWeb, kShared, [&]() {
      std::string opened;
      for (const std::string& rel : rels) {
        for (const int flags : {O_RDONLY, O_WRONLY}) {
          const int fd = open(Path(rel).c_str(), flags | O_CLOEXEC);
          if (fd >= 0) {
            opened += rel + (flags == O_RDONLY ? " for reading\n" : " for writing\n");
            close(fd);
          }
        }
      }
      return opened;
    });
  }

  struct stat Stat(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(lstat(Path(rel).c_str(), &st), 0) << rel;
    return st;
  }
};

// The server's primary group the shared one, then a group of its own with
// the directory set-group-ID to the shared one; through the synchronous
// saves and through the background writer. In the first the shared group
// is the only one the server could give, so the files are its alone; in
// the second they go to its own group, which may read them.
TEST_F(OwnFilesAsTwoUsersTest, TheWebUserCannotOpenAnyPasswordFile) {
  const struct {
    const char* name;
    gid_t primary;
    bool setgid;
    bool writer;
    gid_t group;
    mode_t mode;
  } cases[] = {
      {"shared primary group", kShared, false, false, kShared, 0600},
      {"shared primary group, background writer", kShared, false, true, kShared, 0600},
      {"own group, set-group-ID directory", kServerOwn, true, false, kServerOwn, 0640},
      {"own group, set-group-ID directory, background writer", kServerOwn, true, true, kServerOwn,
       0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* rel :
         {"accountslist.txt", "accountslist.txt.journal", "accounts/acc1.txt", "accounts/acc2.txt",
          "cgi-bin/newaccounts.txt.claimed", "newaccounts.txt.progress"}) {
      unlink(Path(rel).c_str());
    }
    for (const char* rel : {"", "accounts"}) {
      ASSERT_EQ(chmod(Path(rel).c_str(), c.setgid ? 02755 : 0755), 0);
    }
    Request("alice:pw-alice\nbob:pw-bob\n");
    // The registrations go through the journal, which the server looks at
    // while it runs: a stopped writer saves the list whole and removes it.
    const std::string expect = " " + Octal(c.mode) + " " + std::to_string(c.group) + "\n";
    const std::string seen = As(kServer, c.primary, [&]() -> std::string {
      LoadAccounts();
      if (c.writer && !StartAccountWriter()) return "no writer";
      std::string out;
      const auto look = [&](const char* rel) {
        struct stat st;
        out += std::string(rel) +
               (stat((testhost::appdir + rel).c_str(), &st) != 0
                    ? std::string(" missing\n")
                    : " " + Octal(st.st_mode) + " " + std::to_string(st.st_gid) + "\n");
      };
      // Its lines are in at once; the claimed file, which the server may
      // not lease, is held for a late writer of the site's.
      ReadNewAccounts();
      if (accounts->count != 2 || !FlushAccountWrites()) {
        std::string log = "not applied:";
        for (const std::string& line : testhost::errorlog) log += " " + line;
        return log;
      }
      for (const char* rel :
           {"accountslist.txt.journal", "accounts/acc1.txt", "accounts/acc2.txt"}) {
        look(rel);
      }
      if (!SaveAccounts() || !FlushAccountWrites()) return "not saved";
      look("accountslist.txt");
      if (c.writer && !StopAccountWriter()) return "the writer did not stop";
      return out;
    });
    EXPECT_EQ(seen, "accountslist.txt.journal" + expect + "accounts/acc1.txt" + expect +
                        "accounts/acc2.txt" + expect + "accountslist.txt" + expect);
    const std::vector<std::string> files = {"accountslist.txt", "accounts/acc1.txt",
                                            "accounts/acc2.txt"};
    EXPECT_EQ(WebOpens(files), "");
    for (const std::string& rel : files) {
      const struct stat st = Stat(rel);
      EXPECT_EQ(st.st_uid, kServer) << rel;
      EXPECT_EQ(st.st_gid, c.group) << rel;
      EXPECT_EQ(st.st_mode & 07777, c.mode) << rel;
    }
    EXPECT_NE(ReadFile("accountslist.txt").find("pw-bob"), std::string::npos);
  }
}

// A list and an account file an older version left in the shared group:
// the server reads them as they are, says so once, and leaves their mode;
// what it writes in their place is its own again.
TEST_F(OwnFilesAsTwoUsersTest, AnOldFileTheWebUserCanReadIsLoggedOnceAndLeft) {
  WriteFile("accountslist.txt", faultfiles::ListLine("old", "pw-old", 0, 1));
  WriteFile("accounts/acc1.txt", faultfiles::FreshText("old", "pw-old"));
  for (const char* rel : {"accountslist.txt", "accounts/acc1.txt"}) {
    ASSERT_EQ(chown(Path(rel).c_str(), kServer, kShared), 0);
    ASSERT_EQ(chmod(Path(rel).c_str(), 0660), 0);
  }
  const std::string log = As(kServer, kShared, []() {
    for (int round = 0; round < 2; round++) {
      LoadAccounts();
      delete static_cast<TServerAccount*>((*accounts)[0])->LoadAccount();
    }
    std::string out;
    for (const std::string& line : testhost::errorlog) out += line + "\n";
    return out;
  });
  EXPECT_EQ(log,
            "accountslist.txt: the web site can read it (mode 0660 in cgi-bin's group 4343); the "
            "server leaves the mode of a file it did not make: chmod 0600 it\n"
            "accounts/acc1.txt: the web site can read it (mode 0660 in cgi-bin's group 4343); the "
            "server leaves the mode of a file it did not make: chmod 0600 it\n");
  EXPECT_EQ(Stat("accountslist.txt").st_mode & 07777, 0660u);
  EXPECT_EQ(Stat("accounts/acc1.txt").st_mode & 07777, 0660u);
  EXPECT_EQ(As(kServer, kShared,
               []() {
                 LoadAccounts();
                 return SaveAccounts() ? "" : "failed";
               }),
            "");
  EXPECT_EQ(Stat("accountslist.txt").st_mode & 07777, 0600u);
  EXPECT_EQ(WebOpens({"accountslist.txt"}), "");
}

}  // namespace
