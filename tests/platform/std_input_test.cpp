#include "platform/std_input.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/test_env.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

using namespace std::chrono_literals;

// This process's standard input made the read end of a pipe while the object
// lives; the test writes into the other end and closes it when it will.
class PipedInput {
 public:
  PipedInput() {
#ifdef _WIN32
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    EXPECT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    saved_ = GetStdHandle(STD_INPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, r);
    read_ = r;
    write_ = w;
#else
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    saved_ = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    write_ = fds[1];
#endif
  }
  ~PipedInput() {
    close_writer();
#ifdef _WIN32
    SetStdHandle(STD_INPUT_HANDLE, saved_);
    CloseHandle(read_);
#else
    ::dup2(saved_, 0);
    ::close(saved_);
#endif
  }
  void write(const std::string& bytes) {
#ifdef _WIN32
    DWORD put = 0;
    EXPECT_TRUE(WriteFile(write_, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr));
#else
    EXPECT_EQ(::write(write_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
#endif
  }
  void close_writer() {
#ifdef _WIN32
    if (write_ != nullptr) CloseHandle(write_);
    write_ = nullptr;
#else
    if (write_ >= 0) ::close(write_);
    write_ = -1;
#endif
  }

 private:
#ifdef _WIN32
  HANDLE saved_ = nullptr;
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
#else
  int saved_ = -1;
  int write_ = -1;
#endif
};

// The read ends when the writer does, however long the wait it was given:
// a writer that pauses between its parts is waited for, and the end of its
// stream ends the wait at once.
TEST(StdInput, AWriterThatPausesIsReadToItsEnd) {
  PipedInput input;
  std::thread writer([&] {
    input.write("{\"a\":");
    std::this_thread::sleep_for(200ms);
    input.write("1}");
    input.close_writer();
  });
  auto text = platform::read_stdin_within(1024, std::chrono::milliseconds(testenv::kHangMs));
  writer.join();
  EXPECT_EQ(text, std::optional<std::string>("{\"a\":1}"));
}

// A pipe held open and silent past the wait gives nothing, and so does one
// that brings more than the limit; what was written already is no answer.
TEST(StdInput, ASilentPipeOrTooMuchGivesNothing) {
  {
    PipedInput input;
    input.write("{\"a\":");
    EXPECT_EQ(platform::read_stdin_within(1024, 100ms), std::nullopt);
  }
  {
    PipedInput input;
    std::thread writer([&] {
      input.write(std::string(600, 'x'));
      std::this_thread::sleep_for(50ms);
      input.write(std::string(600, 'x'));
      input.close_writer();
    });
    EXPECT_EQ(platform::read_stdin_within(1024, std::chrono::milliseconds(testenv::kHangMs)),
              std::nullopt);
    writer.join();
  }
  {
    PipedInput input;
    input.close_writer();
    EXPECT_EQ(platform::read_stdin_within(1024, 100ms), std::optional<std::string>(""));
  }
}

}  // namespace
