// A server of the pair run as a child process: stdin takes commands, stdout lines are kept
// for the test, which waits for them with a deadline.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace redundancy_test {

// Forks and execs a program with pipes on its stdin and stdout, and a reader thread splits what it
// prints into a growing list of lines. Waits search that list under the mutex and sleep on the
// condition variable until a line matches, the output ends or the time is up. Lines are only
// appended, so an index stays valid: take LineCount before Send, then wait from it, and an older
// line can't pass for the reply.
class NodeProcess {
 public:
  NodeProcess(const std::string& program, const std::vector<std::string>& args)
      : _role(args.empty() ? std::string() : args.front()) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    _pid = fork();
    if (_pid == 0) {
      // dup2 clears close-on-exec on descriptors 0 and 1, so these survive execv while the
      // original pipe ends close.
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    // The reader sees end of file only once no write end is left, so the parent must give up its
    // copy.
    close(out[1]);
    _stdin = in[1];
    _stdout = out[0];
    _reader = std::thread([this] { _Read(); });
  }
  ~NodeProcess() {
    if (::testing::Test::HasFailure() && Running()) {
      const size_t from = LineCount();
      Send("log");
      WaitLine("{\"log-end\"", from, 5);
    }
    // Killing first closes the child's stdout, which lets the reader finish; _stdout is closed
    // only after the join, so the thread never reads a closed descriptor.
    Kill(SIGKILL);
    if (::testing::Test::HasFailure()) _PrintLines();
    if (_stdin >= 0) close(_stdin);
    if (_reader.joinable()) _reader.join();
    if (_stdout >= 0) close(_stdout);
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  bool Running() const { return _pid > 0; }
  void Send(const std::string& line) {
    const std::string text = line + "\n";
    if (write(_stdin, text.data(), text.size()) < 0) return;
  }
  void Kill(int signal) {
    if (_pid <= 0) return;
    kill(_pid, signal);
    // Only SIGKILL reaps the child and clears _pid, so a later Kill can't hit a reused process id;
    // after other signals Running stays true.
    if (signal == SIGKILL) {
      waitpid(_pid, nullptr, 0);
      _pid = -1;
    }
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lines;
  }
  // The first line from index `from` on that holds `text`; empty after the deadline.
  std::string WaitLine(const std::string& text, size_t from = 0, int seconds = 60) {
    return WaitLineWhere([&](const std::string& line) { return line.find(text) != std::string::npos; }, from, seconds);
  }
  // The first line from index `from` on that `match` takes; empty after the deadline.
  std::string WaitLineWhere(const std::function<bool(const std::string&)>& match, size_t from = 0, int seconds = 60) {
    std::unique_lock<std::mutex> lock(_mutex);
    std::string found;
    // `match` runs with _mutex held, so it must not call Lines or LineCount. Ended output stops
    // the wait early, with an empty result if nothing matched.
    _cv.wait_for(lock, std::chrono::seconds(seconds), [&] {
      for (size_t i = from; i < _lines.size(); ++i) {
        if (match(_lines[i])) {
          found = _lines[i];
          return true;
        }
      }
      return _ended;
    });
    return found;
  }
  size_t LineCount() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lines.size();
  }

 private:
  // What a failed test's node printed, to tell why it did not get where the test waited.
  void _PrintLines() {
    std::lock_guard<std::mutex> lock(_mutex);
    std::fprintf(stderr, "--- node %s printed %zu lines:\n", _role.c_str(), _lines.size());
    for (const auto& line : _lines) std::fprintf(stderr, "  %s\n", line.c_str());
  }
  void _Read() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(_stdout, buffer, sizeof(buffer));
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      // A read may end mid-line: "ab\ncd" stores "ab" and keeps "cd" until its newline arrives.
      while ((end = pending.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
        _cv.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(_mutex);
    _ended = true;
    _cv.notify_all();
  }

  std::string _role;
  pid_t _pid = -1;
  int _stdin = -1;
  int _stdout = -1;
  std::thread _reader;
  std::mutex _mutex;
  std::condition_variable _cv;
  std::vector<std::string> _lines;
  bool _ended = false;
};

}  // namespace redundancy_test
