// The main function of every test program: GoogleTest's, plus a limit on
// the time of each case.  CTest runs a whole suite in one process, so its
// own time-out would let one hung case hold a core for the suite's limit;
// here a case that runs past ROMLIFT_TEST_CASE_TIMEOUT seconds ends the
// process at once, naming the case.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Written before the alarm is armed, read only by the signal handler.
char g_case[1024];
size_t g_case_length = 0;
unsigned g_limit_seconds = 0;
bool g_own_group = false;

void WriteAll(const char* text, size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(STDERR_FILENO, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

extern "C" void OnCaseTimeout(int) {
  static const char kHead[] = "\n[  TIMEOUT ] ";
  static const char kTail[] =
      " ran past its time limit (ROMLIFT_TEST_CASE_TIMEOUT); the program stops here\n";
  WriteAll(kHead, sizeof kHead - 1);
  WriteAll(g_case, g_case_length);
  WriteAll(kTail, sizeof kTail - 1);
  // The servers and programs the case started go with it: left running,
  // they would hold the output pipe open and CTest would wait on them.
  if (g_own_group) {
    ::signal(SIGTERM, SIG_IGN);
    ::kill(0, SIGTERM);
  }
  ::_exit(124);
}

class CaseTimeLimit : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& info) override {
    const std::string name = std::string(info.test_suite_name()) + "." + info.name();
    g_case_length = std::min(name.size(), sizeof g_case - 1);
    std::memcpy(g_case, name.data(), g_case_length);
    ::alarm(g_limit_seconds);
  }
  void OnTestEnd(const ::testing::TestInfo&) override { ::alarm(0); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  if (const char* limit = std::getenv("ROMLIFT_TEST_CASE_TIMEOUT")) {
    const long seconds = std::strtol(limit, nullptr, 10);
    if (seconds > 0) {
      g_limit_seconds = static_cast<unsigned>(seconds);
      // A process group of its own, so that a case that runs too long can
      // end the processes it started; at a terminal's foreground, where a
      // new group would lose the terminal, it stays in the shell's group.
      if (!::isatty(STDIN_FILENO)) g_own_group = ::setpgid(0, 0) == 0;
      struct sigaction action {};
      action.sa_handler = OnCaseTimeout;
      sigemptyset(&action.sa_mask);
      ::sigaction(SIGALRM, &action, nullptr);
      ::testing::UnitTest::GetInstance()->listeners().Append(new CaseTimeLimit);
    }
  }
  return RUN_ALL_TESTS();
}
