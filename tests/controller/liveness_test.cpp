// The health report follows what the doors actually do: a release whose
// off-switch fails stays visible until it is off, a reader whose every read
// fails goes offline, and a reader loop that stops making progress is stuck,
// while one that waits quietly for a code stays online.
#include <filesystem>
#include <fstream>

#include "pkg/terminal/gpio/sim_chip.hpp"
#include "tests/controller/fixture.hpp"

namespace tarsel::controller {
namespace {

namespace fs = std::filesystem;
using terminal::tty::ErrNothingYet;
using terminal::tty::ErrPortClosed;

// Matches raw text, so the JSON fragments passed in depend on the report's field order and lack of
// spaces.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class LivenessTest : public ControllerTest {};

TEST_F(LivenessTest, AReleaseWhoseOffSwitchFailsIsRetriedAndShownUntilItIsOff) {
  StartWithBothReaders();
  ASSERT_TRUE(WaitUntil([&] { return Health().first == 200; })) << Health().second;
  // While a file with this suffix lies beside the line's own path, operations on that simulated
  // line fail.
  const fs::path fail = board_->LinePath(kEntryRelease) + terminal::gpio::kSimFailSuffix;
  // Removes the marker even when an ASSERT returns early. After the explicit removal further down
  // this does nothing, since removing a missing file is no error.
  struct Remove {
    fs::path path;
    ~Remove() { fs::remove(path); }
  } remove{fail};

  Scan(kEntryPort, "HOLDER-OFF");
  // The release must already be on before the marker appears; otherwise switching it on would fail
  // and there would be nothing left to switch off.
  ASSERT_FALSE(board_->WaitForEvents(kEntryRelease, 1, kWait).empty());
  // The temporary stream closes at the end of this statement, so the file exists before the next
  // line runs.
  std::ofstream(fail).put('\n');  // the line fails from now on: the window's end cannot switch it off

  ASSERT_TRUE(WaitUntil([&] { return Health().first == 503; })) << Health().second;
  auto [status, body] = Health();
  EXPECT_TRUE(Has(body, R"("uncertain_outputs":[{"line":66,"error":"Input/output error")")) << body;
  EXPECT_TRUE(Has(body, R"("status":"unavailable")")) << body;
  auto errors = log_->WithMessage("can't switch output off");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].level, helvox::log::Level::Error);
  EXPECT_EQ(errors[0].Get("line"), "66");
  EXPECT_EQ(board_->Level(kEntryRelease), 1) << "the relay is still on";

  // No new scan follows, so only the controller's own retry can bring the level down to 0.
  fs::remove(fail);  // the line works again
  EXPECT_TRUE(WaitUntil([&] { return board_->Level(kEntryRelease) == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return Health().first == 200; })) << Health().second;
  EXPECT_TRUE(Has(Health().second, R"("uncertain_outputs":[])"));
  EXPECT_EQ(log_->WithMessage("output switched off again").size(), 1u);
}

TEST_F(LivenessTest, TheChipsStateFollowsItsClosingAndReopening) {
  StartWithBothReaders();
  ASSERT_TRUE(WaitUntil([&] { return Health().first == 200; })) << Health().second;
  // New() hands out the chip the controller is using, so closing it here shows up in the report at
  // once. A further New() opens it again.
  ASSERT_FALSE(terminal::gpio::New().value()->Close());
  auto [status, body] = Health();
  EXPECT_EQ(status, 503);
  EXPECT_TRUE(Has(body, R"("gpio":{"state":"unavailable","chip":")")) << body;
  EXPECT_TRUE(Has(body, R"("error":"gpio chip closed")")) << body;
  ASSERT_TRUE(terminal::gpio::New().ok());
  EXPECT_TRUE(Has(Health().second, R"("gpio":{"state":"open")")) << Health().second;
}

// A reader port whose reads fail, wait quietly or hang, as the test says.
enum class Reads { FailWithEIO, Quiet, Hang };

// Every port the device opens shares one atomic mode, so a test can change the behaviour of a
// running loop, also across reopened ports.
class ScriptedPort : public terminal::tty::Port {
 public:
  explicit ScriptedPort(std::shared_ptr<std::atomic<Reads>> reads) : reads_(std::move(reads)) {}

  helvox::Result<size_t> Read(std::span<char> buffer) override { return ReadFor(buffer, 1h); }
  // Both waits release the mutex while they sleep, which lets Close() get in from another thread
  // and end them.
  helvox::Result<size_t> ReadFor(std::span<char>, std::chrono::milliseconds wait) override {
    std::unique_lock lock(mu_);
    switch (reads_->load()) {
      case Reads::FailWithEIO:
        return helvox::Error::New("read /dev/ttyACM7: Input/output error");
      case Reads::Quiet:
        // Capped at 50 ms whatever the caller asks for: a Read() of one hour comes back after 50
        // ms with ErrNothingYet, so the loop keeps turning and a changed mode is soon noticed.
        cv_.wait_for(lock, std::min<std::chrono::milliseconds>(wait, 50ms), [&] { return closed_; });
        break;
      // Ignores the requested wait, so only Close() ends this read, which then returns
      // ErrPortClosed.
      case Reads::Hang: cv_.wait(lock, [&] { return closed_; }); break;
    }
    return closed_ ? ErrPortClosed : ErrNothingYet;
  }
  helvox::Error ResetInputBuffer() override { return {}; }
  helvox::Error Close() override {
    std::lock_guard lock(mu_);
    // Set under the mutex, so a reader about to wait cannot miss the wake-up.
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::shared_ptr<std::atomic<Reads>> reads_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class ReaderLoopHealth : public ControllerTest {
 protected:
  static constexpr auto kStuckAfter = 1000ms;

  void SetUp() override {
    ControllerTest::SetUp();
    OneWorkingDoor();
  }

  // A one-door board whose chip and lines are fine: only the reader counts.
  static void OneWorkingDoor() {
    // Health state is shared by the whole process, so whatever an earlier test or case reported
    // has to go first.
    health::ResetForTest();
    ASSERT_FALSE(health::SetBoardDoors({"entry"}));
    health::SetGpio(true, "", "");
    health::SetDoorLines(health::Door::Entry, true);
    health::SetReaderPresent(health::Door::Entry, true);
  }

  void TearDown() override {
    // True when a test leaves its loop running or an ASSERT ended it early. Destroying a joinable
    // thread would terminate the program.
    if (loop_.joinable()) {
      // Cancel comes before Close, so that a loop woken from its read finds itself cancelled
      // rather than opening the port again.
      cancel_();
      (void)reader_->Close();  // wakes a read that hangs
      loop_.join();
    }
    ControllerTest::TearDown();
  }

  void StartLoop(Reads first) {
    reads_->store(first);
    // A local copy for the lambda to capture: each port then holds its own share of the mode and
    // needs nothing from the fixture.
    auto reads = reads_;
    terminal::tty::PortDetails port;
    port.name = "/dev/ttyACM7";
    reader_ = std::make_shared<terminal::tty::Device>(
        std::string(kEntryReaderID), port,
        [reads](const std::string&, const terminal::tty::Mode&) -> helvox::Result<terminal::tty::PortPtr> {
          return terminal::tty::PortPtr(std::make_shared<ScriptedPort>(reads));
        });
    Timing t = ShortTiming();
    // Short enough that the 300 ms pause in the failing-reader test spans several retries.
    t.capture_retry = 50ms;
    t.stuck_after = kStuckAfter;
    loop_ = std::thread(EnableReaderOnline, NewContext(), reader_, Door{.timing = t});
  }

  std::shared_ptr<std::atomic<Reads>> reads_ = std::make_shared<std::atomic<Reads>>();
  std::shared_ptr<terminal::tty::Device> reader_;
  std::thread loop_;
};

TEST_F(ReaderLoopHealth, AReaderWhoseEveryReadFailsIsOfflineUntilItWaitsForCodesAgain) {
  StartLoop(Reads::FailWithEIO);
  const std::string error = R"("error":"could not read: read /dev/ttyACM7: Input/output error")";
  ASSERT_TRUE(WaitUntil([&] { return Has(Health().second, error); }, 3s)) << Health().second;
  auto [status, body] = Health();
  EXPECT_EQ(status, 503) << body;
  EXPECT_TRUE(Has(body, R"("entry":{"state":"offline")")) << body;
  EXPECT_TRUE(Has(body, R"("running":true)")) << body;
  EXPECT_TRUE(Has(body, R"("doors":{"entry":false})")) << body;
  std::this_thread::sleep_for(300ms);  // several failed passes, each opening the port again
  // Each retry opens the port successfully, and that alone must not turn the reader online; only
  // reads that work may.
  EXPECT_EQ(Health().first, 503) << Health().second;

  // The running loop picks this up through the shared mode, without a restart or a new device.
  reads_->store(Reads::Quiet);
  EXPECT_TRUE(WaitUntil([&] { return Health().first == 200; }, 3s)) << Health().second;
  EXPECT_TRUE(Has(Health().second, R"("entry":{"state":"online")"));
}

TEST_F(ReaderLoopHealth, AnIdleReaderStaysOnlineAndAHangingOneIsStuck) {
  struct Case {
    Reads reads;
    int status;
    const char* loop;  // in the reader's health record
    bool loops_alive;  // what the watchdog hears
  };
  const Case cases[] = {
      {Reads::Quiet, 200, R"("step":"capture")", true},
      {Reads::Hang, 503, R"("stuck":true)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reads));
    // Clears the previous case's reader record, so a stuck or online state cannot carry over.
    OneWorkingDoor();
    StartLoop(c.reads);
    // 1500 ms against a limit of 1000 ms: the quiet reader has returned about thirty times by
    // then, the hanging one not once.
    std::this_thread::sleep_for(kStuckAfter + 500ms);
    auto [status, body] = Health();
    EXPECT_EQ(status, c.status) << body;
    EXPECT_TRUE(Has(body, c.loop)) << body;
    EXPECT_EQ(health::LoopsAlive(), c.loops_alive);
    // Same order as in TearDown. The join is needed within the loop as well, because the next
    // StartLoop assigns to loop_, and assigning over a joinable thread terminates the program.
    cancel_();
    (void)reader_->Close();
    loop_.join();
  }
}

}  // namespace
}  // namespace tarsel::controller
