/*
 * Runs the API server on a background thread for a test and records what it logs and what it
 * stores. SetUp routes the server's store calls to the fake store, Start launches Run and learns
 * its port through a promise, Get and Post send to that port, and Stop cancels the context and
 * collects Run's result. The capture and the store each have their own mutex, so the test can read
 * them while the server runs.
 */
#include "tests/server/server_fixture.hpp"

#include "pkg/server/api/config/network.hpp"

namespace tarsel::server::testing {

std::shared_ptr<LogCapture> LogCapture::Install() {
  auto capture = std::make_shared<LogCapture>();
  helvox::log::SetWriters({capture});
  helvox::log::SetLevel(helvox::log::Level::Trace);
  return capture;
}

void LogCapture::Write(const helvox::log::Entry& entry) {
  LoggedLine line{entry.level, entry.message, {}, {}};
  for (const auto& f : entry.fields) {
    // A key that occurs twice in an entry keeps its last value and kind.
    line.fields[f.key] = f.value;
    line.kinds[f.key] = f.kind;
  }
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

std::vector<LoggedLine> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<LoggedLine> LogCapture::RequestLines() const {
  std::vector<LoggedLine> out;
  for (auto& line : Lines()) {
    if (line.fields.count("name")) out.push_back(line);
  }
  return out;
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

helvox::Error FakeStore::Put(const helvox::model::Network& n) {
  std::unique_lock lock(mu_);
  entered_ = true;
  cv_.notify_all();
  // The wait releases mu_, so WaitEntered, FailWith and Unblock can run while a Put is held. The
  // failure is read afterwards, so one set during the block still applies.
  cv_.wait(lock, [this] { return !blocked_; });
  if (fail_) return fail_;
  received_.push_back(n);
  return {};
}

std::vector<helvox::model::Network> FakeStore::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void FakeStore::FailWith(helvox::Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

void FakeStore::Block() {
  std::lock_guard lock(mu_);
  blocked_ = true;
  // Forgets earlier calls, so WaitEntered reports only a Put made after this Block.
  entered_ = false;
}

void FakeStore::Unblock() {
  {
    std::lock_guard lock(mu_);
    blocked_ = false;
  }
  cv_.notify_all();
}

bool FakeStore::WaitEntered(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return entered_; });
}

void ServerTest::SetUp() {
  api::config::SetServerStore(
      [store = store_](const helvox::model::Network& n) { return store->Put(n); });
}

void ServerTest::TearDown() {
  // Comes before Stop: a Put still held could keep Run from returning.
  store_->Unblock();
  if (running_) {
    helvox::Error err = Stop();
    EXPECT_FALSE(err) << err.Message();
  }
  api::config::SetServerStore({});
}

void ServerTest::Start(Options options) {
  // Shared with the callback, which may outlive this function when the wait below times out.
  auto listening = std::make_shared<std::promise<uint16_t>>();
  std::future<uint16_t> port = listening->get_future();
  options.address = "127.0.0.1:0";
  options.on_listen = [listening](uint16_t p) { listening->set_value(p); };
  auto [ctx, cancel] = helvox::WithCancel(helvox::Context::Background());
  cancel_ = cancel;
  run_ = std::async(std::launch::async, [ctx = ctx, options] { return server::Run(ctx, options); });
  // Set before the assertion, so TearDown also stops a server that did not listen in time.
  running_ = true;
  ASSERT_EQ(port.wait_for(20s), std::future_status::ready) << "the server did not listen";
  port_ = port.get();
}

helvox::Error ServerTest::Stop() {
  // Cleared first so that TearDown does not stop again; the future gives its result only once.
  running_ = false;
  cancel_();
  if (run_.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "Run did not return after its context ended";
    std::abort();  // the server thread cannot be abandoned safely
  }
  return run_.get();
}

std::optional<Response> ServerTest::Get(std::string_view target) {
  return Exchange(port_, MakeRequest("GET", target));
}

std::optional<Response> ServerTest::Post(std::string_view target, std::string_view body,
                                         std::vector<std::string> headers) {
  return Exchange(port_, MakeRequest("POST", target, headers, body, true));
}

}  // namespace tarsel::server::testing
