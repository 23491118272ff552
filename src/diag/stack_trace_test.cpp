#include "diag/stack_trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "base/testing/wait_until.h"
#include "base/utfconv.h"
#include "diag/c_debug_log.h"
#include "diag/environment.h"
#include "diag/testing/log_test_util.h"

// ThreadSanitizer traps the report's allocations inside the handler and exits on its own
// terms; the fatal-signal reports are checked by the ordinary build.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "fatal-signal reports are checked without ThreadSanitizer"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

namespace {

volatile bool g_never = false;

// Recursion the compiler cannot fold into a loop.
[[gnu::noinline]] int Recurse(int depth, std::string* out) {
  volatile char pad[64];
  pad[0] = static_cast<char>(depth);
  if (depth == 0) {
    *out = ProcessDumper_LINUX().Backtrace();
    return pad[0];
  }
  return Recurse(depth - 1, out) + pad[0];
}

[[gnu::noinline]] int Overflow(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (g_never) return 0;
  return Overflow(depth + 1) + pad[0];
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The child's environment writes its direct records to stderr, where the death test reads them.
void BuildEnvironmentLoggingToStderr() {
  Environment::SetDebugLogFactory([] { return cmn::StderrDebugLog(); });
  Environment().Get();
}

TEST(ProcessDumperTest, OneLinePerFrameBelowItsOwn) {
  std::string text;
  Recurse(3, &text);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto lines = Lines(text);
  ASSERT_GE(lines.size(), 5u);
  const std::regex frame(R"(^[0-9]+ +0x[0-9a-f]+ (.* \+ -?[0-9]+)?$)");
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], frame)) << lines[i];
    EXPECT_EQ(std::stoi(lines[i]), static_cast<int>(i + 1));
  }
  EXPECT_EQ(text.find("[truncated]"), std::string::npos);
}

TEST(ProcessDumperTest, DeepStackIsCut) {
  std::string text;
  Recurse(200, &text);
  const auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 128u);  // 127 frames and the mark
  EXPECT_EQ(lines.back(), "[truncated]");
  EXPECT_EQ(text.substr(text.size() - 12), "[truncated]\n");
}

TEST(FatalSignalDeathTest, NullDereferenceIsReportedThenAborts) {
  SKIP_UNDER_TSAN();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BuildEnvironmentLoggingToStderr();
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
      },
      testing::KilledBySignal(SIGABRT),
      testing::AllOf(
          testing::ContainsRegex("Have been received terminating SIGNAL:SIGSEGV, PID:0, SELF PID:[0-9]+, "
                                 "UID:0, ERROR:0, CODE:1, on thread:[0-9a-f]+\n"),
          testing::ContainsRegex("\n1 +0x[0-9a-f]+ ")));  // the stack record
}

TEST(FatalSignalDeathTest, StackOverflowIsReported) {
  SKIP_UNDER_TSAN();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BuildEnvironmentLoggingToStderr();
        Overflow(0);
      },
      testing::KilledBySignal(SIGABRT),
      testing::AllOf(testing::HasSubstr("Have been received terminating SIGNAL:SIGSEGV"),
                     testing::HasSubstr("[truncated]\n")));
}

TEST(FatalSignalDeathTest, AbortIsTracedOnce) {
  SKIP_UNDER_TSAN();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BuildEnvironmentLoggingToStderr();
        std::abort();
      },
      testing::KilledBySignal(SIGABRT), testing::Truly([](const std::string& err) {
        const std::string mark = "Have been received terminating SIGNAL:SIGABRT";
        const size_t first = err.find(mark);
        return first != std::string::npos && err.find(mark, first + 1) == std::string::npos;
      }));
}

TEST(FatalSignalDeathTest, WithoutALogTheProcessStillEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Environment::SetDebugLogFactory([] { return std::shared_ptr<IDebugLog>(); });
        Environment().Get();
        raise(SIGFPE);
      },
      testing::KilledBySignal(SIGABRT), testing::Not(testing::HasSubstr("Have been received")));
}

TEST(FatalSignalTest, IgnoredSignalsDoNotEndTheProcess) {
  // Built on this thread, which therefore gets the alternate stack.
  if (Environment::_ShPtEnvironment.load()) Environment::Finalize();
  Environment env;
  env.Get();
  Environment::Finalize();
  for (int signal : {SIGPIPE, SIGWINCH, SIGURG, SIGALRM}) EXPECT_EQ(raise(signal), 0) << signal;
  struct sigaction segv;
  sigaction(SIGSEGV, nullptr, &segv);
  EXPECT_TRUE(segv.sa_flags & SA_ONSTACK);
  EXPECT_EQ(segv.sa_sigaction, &on_exit_action);
  stack_t alt;
  ASSERT_EQ(sigaltstack(nullptr, &alt), 0);
  EXPECT_FALSE(alt.ss_flags & SS_DISABLE);
}

// The child of DoubleFreeEndsTheProcessWithItsReport: logs into the folder it is given and
// frees a block twice. Run only by that test.
TEST(FatalSignalChild, DISABLED_DoubleFree) {
  const char* folder = std::getenv("VELMAR_CRASH_LOG_FOLDER");
  ASSERT_NE(nullptr, folder);
  Environment::SetDebugLogFactory([folder] {
    IDebugLog::CreateParameters p;
    p.logFolder = text::UTF8_UTF16(folder);
    p.logName = L"crash";
    p.directMode = true;  // the file is open before the fault
    return std::shared_ptr<IDebugLog>(std::make_shared<CDebugLog>(p));
  });
  Environment().Get();
  // The process heap may be another allocator that tolerates a double free: use the C
  // library's own, whose check aborts.
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, libc);
  auto libcMalloc = reinterpret_cast<void* (*)(size_t)>(dlsym(libc, "malloc"));
  auto libcFree = reinterpret_cast<void (*)(void*)>(dlsym(libc, "free"));
  ASSERT_TRUE(libcMalloc != nullptr && libcFree != nullptr);
  // Too big for the per-thread cache: the second free finds the fault with the heap locked.
  char* volatile block = static_cast<char*>(libcMalloc(100000));
  char* volatile guard = static_cast<char*>(libcMalloc(100000));
  libcFree(block);
  libcFree(block);
  libcFree(guard);
}

// A block freed twice makes the C library abort with its heap in disorder: a handler that
// allocates blocks for ever there. The process must end by a signal, with its report.
TEST(FatalSignalTest, DoubleFreeEndsTheProcessWithItsReport) {
  SKIP_UNDER_TSAN();  // its allocator reports the double free and ends the process itself
  testing_fs::TempFolder tmp;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string env = "VELMAR_CRASH_LOG_FOLDER=" + tmp.Root();
  std::vector<std::string> args = {exe, "--gtest_filter=FatalSignalChild.DISABLED_DoubleFree",
                                   "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp = {const_cast<char*>(env.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(0, posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()));
  posix_spawn_file_actions_destroy(&actions);

  int status = 0;
  // Symbolising is slow under a sanitizer.
  const bool ended = testing_wait::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                             testing_wait::kPatience, std::chrono::milliseconds(5));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the process still runs a minute after the double free";
  EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;

  std::string log;
  for (const auto& file : testing_log::LogFiles(tmp.Root())) log += testing_log::ReadFile(file);
  EXPECT_THAT(log, testing::ContainsRegex(
                       "[0-9/]{10} [0-9:.]{12} @ [0-9A-F]{8} @ Have been received terminating "
                       "SIGNAL:SIGABRT, PID:[0-9]+, SELF PID:[0-9]+, UID:[0-9]+, ERROR:0, CODE:-?[0-9]+, "
                       "on thread:[0-9a-f]+\r\n"));
  // The stack record: the first frame right after the prefix, one line per frame.
  EXPECT_THAT(log, testing::ContainsRegex("@ 1 +0x[0-9a-f]+ [^\r\n]*\n2 +0x"));
}

}  // namespace
