// A running API server on a loopback port, a stand-in server address store
// and a capture of the log lines, for the server tests.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helvox/model/records.hpp"
#include "helvox/pkg/core/context.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/server/serve.hpp"
#include "tests/server/raw_client.hpp"

namespace tarsel::server::testing {

struct LoggedLine {
  helvox::log::Level level;
  std::string message;
  std::map<std::string, std::string> fields;
  std::map<std::string, helvox::log::Field::Kind> kinds;
};

// Captures every log line at every level while it lives.
class LogCapture : public helvox::log::Writer {
 public:
  static std::shared_ptr<LogCapture> Install();
  ~LogCapture() override = default;
  void Write(const helvox::log::Entry& entry) override;
  std::vector<LoggedLine> Lines() const;
  // Lines that carry the field `name` (the request log).
  std::vector<LoggedLine> RequestLines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<LoggedLine> lines_;
};

// Restores the process logger's start-up form when it goes.
struct LogGuard {
  std::shared_ptr<LogCapture> capture = LogCapture::Install();
  ~LogGuard() { helvox::log::ResetToInitial(); }
};

// The stand-in for the program's server address store.
class FakeStore {
 public:
  helvox::Error Put(const helvox::model::Network& n);
  std::vector<helvox::model::Network> Received() const;
  void FailWith(helvox::Error err);
  // While blocked, Put waits for Unblock after noting that it was entered.
  void Block();
  void Unblock();
  // Waits until a blocked Put has been entered.
  bool WaitEntered(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<helvox::model::Network> received_;
  helvox::Error fail_;
  bool blocked_ = false;
  bool entered_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts Run on a free loopback port; fails the test when it does not listen.
  void Start(Options options = {});
  // Cancels the context and returns Run's result (fails the test when Run
  // does not end within 20 s).
  helvox::Error Stop();
  bool running() const { return running_; }

  std::optional<Response> Get(std::string_view target);
  std::optional<Response> Post(std::string_view target, std::string_view body,
                               std::vector<std::string> headers = {
                                   "Content-Type: application/json"});

  LogGuard log_;
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  uint16_t port_ = 0;

 private:
  helvox::CancelFunc cancel_;
  std::future<helvox::Error> run_;
  bool running_ = false;
};

}  // namespace tarsel::server::testing
