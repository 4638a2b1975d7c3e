// The signals of the serving modes: which ones stop, which are only noted,
// and that each one taken says so by name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platformlib/ostopsignals.h"
#include "platformlib/tests/platformtest.h"
#include "platformlib/tests/tovtestroot.h"

namespace {

TEST(OStopSignals, EachSignalIsTakenByNameAndOnlyTheStopSignalsEndTheWait) {
  TovTestRoot root;
  platformtest::LogCapture log;
  OStopSignals::install();
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    // Noted ones ahead of it are logged on the way and do not end the wait.
    for (int noted : {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM}) ASSERT_EQ(raise(noted), 0);
    ASSERT_EQ(raise(SIGXFSZ), 0);
    ASSERT_EQ(raise(sig), 0);
    EXPECT_EQ(OStopSignals::wait(10000), sig) << sig;
    EXPECT_EQ(OStopSignals::wait(0), 0) << sig;
  }
  std::string text = log.text();
  for (const char* name : {"SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT"}) {
    EXPECT_NE(text.find(std::string("Signal ") + name + " received: stopping"), std::string::npos) << name << text;
  }
  for (const char* name : {"SIGUSR1", "SIGUSR2", "SIGALRM", "SIGVTALRM"}) {
    EXPECT_NE(text.find(std::string("Signal ") + name + " received: ignored"), std::string::npos) << name << text;
  }
  EXPECT_EQ(text.find("SIGXFSZ"), std::string::npos) << text;
  // The event log has them too: a service without a log file of its own is heard there.
  std::string events = platformtest::readFile(root.file("var/lib/tov-platform/eventlog.log"));
  EXPECT_NE(events.find("Signal SIGHUP received: stopping"), std::string::npos) << events;
  EXPECT_NE(events.find("Signal SIGUSR2 received: ignored"), std::string::npos) << events;
}

// Past the file-size limit a write fails with its cause instead of ending the process.
TEST(OStopSignals, AWritePastTheFileSizeLimitFailsWithItsCause) {
  TovTestRoot root;
  std::string path = root.file("big");
  pid_t child = fork();
  if (child == 0) {
    OStopSignals::install();
    rlimit limit{16, 16};
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    char bytes[64] = {};
    if (::write(fd, bytes, sizeof bytes) != 16) _exit(3);
    _exit(::write(fd, bytes, sizeof bytes) == -1 && errno == EFBIG ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
