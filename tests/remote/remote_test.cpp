// Remote door operations on the real `tarsel run` and the simulated board
// (pseudo-terminal readers, the simulated GPIO chip, a loopback HTTPS events
// service), through real TLS with curl and the test CA: who may open a door,
// what switches and when, the lockdown across a restart, what the log and the
// journal keep, and what an unsafe set-up refuses while the doors work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/server/tokens.hpp"
#include "tests/support/busy_port.hpp"
#include "tests/support/curl.hpp"
#include "tests/support/gpio_sim.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/sysfs_fixture.hpp"
#include "tests/support/toml_text.hpp"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Curl;
using testsupport::CurlResult;
using testsupport::TomlString;
using Clock = std::chrono::steady_clock;

// Tests the condition before looking at the time, so it is tried at least once, and once more
// after the last sleep. The wait can overrun the timeout by one pause of 20 ms and by however long
// the condition itself takes, for example a curl call.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// `tarsel run` as a child process, its output in a file; stopped with the object.
class Service {
 public:
  Service(const std::string& config, const std::string& root, const std::string& work,
          const std::string& output) {
    pid_ = ::fork();
    // The parent returns here with the child's id; what follows runs in the child alone. A failed
    // fork also returns here, with -1, and Stop then has nothing to signal.
    if (pid_ != 0) return;
    // Appending lets a restarted service add to the same file, so Lines counts over all runs of
    // one test. Close-on-exec applies to this descriptor but not to the copies made by dup2, which
    // stay open as the program's output.
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (::chdir(work.c_str()) != 0) _exit(126);
    ::setenv("TARSEL_ROOT", root.c_str(), 1);
    // Values inherited from the environment of the test run must not reach the service, which is
    // to take its chip and device folders from the configuration file. The last two are variables
    // that systemd sets for its services.
    for (const char* v : {"TARSEL_GPIO_CHIP", "TARSEL_SYSFS_ROOT", "TARSEL_DEV_DIR",
                          "INVOCATION_ID", "NOTIFY_SOCKET"}) {
      ::unsetenv(v);
    }
    std::string bin = std::string(TARSEL_BINARY_DIR) + "/tarsel";
    ::execl(bin.c_str(), bin.c_str(), "run", "-c", config.c_str(), "-t", "-l", "Info", nullptr);
    // Reached only when execl fails. _exit keeps the copied test process from running its own
    // cleanup; 127 and the 126 above follow the shell's convention for commands that cannot be
    // run.
    _exit(127);
  }
  ~Service() { Stop(); }
  // Two copies would both signal and reap the same process id.
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // May be called more than once: after the first call pid_ is -1 and the recorded status is
  // returned, so the destructor does no harm after an explicit Stop. The child gets 15 s to end on
  // SIGTERM, then it is killed and reaped.
  int Stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 15s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // A death by signal becomes 128 plus its number, so 137 stands for SIGKILL. Tests that expect
    // 0 thus require the service to handle SIGTERM and exit by itself, because being ended by the
    // signal would give 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// The defaults describe a working set-up, so a test names just what differs. Inside the fixture
// the plain name SetUp means its method, which is why the type is written there as
// ::tarsel::SetUp.
struct SetUp {
  bool tls = true;
  bool tokens = true;
  mode_t key_mode = 0600;
  mode_t tokens_mode = 0600;
  std::string controller = "";  // lines of the table [controller]
};

// Surrounds one service process with its readers, board, events service and files. These live as
// long as the test while the service may be started several times, so edge counts, request counts
// and output accumulate over restarts.
class RemoteDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events_.SetHandler("/events/access", [](const testsupport::Request& r) {
      // Looks for the number in the raw body text. The reply with an action grants the access; the
      // one with just a message does not.
      if (r.body.find("\"number\":\"DENY") != std::string::npos) {
        return testsupport::Reply{.body = R"({"message":"denied"})"};
      }
      return testsupport::Reply{.body = R"({"action":{"output":"1"}})"};
    });
    events_.SetReply("/events/status", {.body = "{}"});
    ASSERT_FALSE(events_.Start());
    for (const char* port_path : {"1.2", "1.4"}) {
      auto pty = std::make_unique<testsupport::PtyPair>();
      testsupport::UsbReaderSpec spec;
      spec.port_path = port_path;
      // The number is the map's size before this reader is added, giving ttyACM0 for port 1.2, the
      // entry reader, and ttyACM1 for port 1.4, the exit reader.
      spec.node = "ttyACM" + std::to_string(readers_.size());
      spec.node_target = pty->SlavePath();
      sysfs_.AddUsbReader(spec);
      readers_[port_path] = std::move(pty);
    }
    auto pki = testsupport::TestPKI::Create();
    ASSERT_TRUE(pki.ok());
    pki_ = pki.value();
    tokens_file_ = dir_.Path("tokens");
    // Returns the token itself, which requests send; "console" is the name under which log and
    // journal mention it.
    auto token = server::AddToken(tokens_file_, "console");
    ASSERT_TRUE(token.ok());
    token_ = *token;
    // This object is gone when SetUp returns, so just its number is kept for the service to listen
    // on later. The number stays the same over restarts.
    testsupport::BusyPort port;
    port_ = port.port();
  }

  // Starts the service with `s`; waits for its ready pulse (and the API,
  // when it is to listen).
  void Start(const ::tarsel::SetUp& s, bool api_listens = true) {
    ::chmod(pki_->key_file().c_str(), s.key_mode);
    ::chmod(tokens_file_.c_str(), s.tokens_mode);
    // Url takes its scheme from here, so requests follow the most recent Start.
    tls_ = s.tls;
    std::string api = "\n[api]\nlisten = " + TomlString("127.0.0.1:" + std::to_string(port_));
    if (s.tls) {
      api += "\ntls_cert = " + TomlString(pki_->cert_file()) +
             "\ntls_key = " + TomlString(pki_->key_file());
    }
    if (s.tokens) api += "\ntokens = " + TomlString(tokens_file_);
    config_ = dir_.Write("tarsel/app.toml",
                         "[events]\nurl = " + TomlString(events_.url() + "/events") +
                             "\nca_file = " + TomlString(events_.ca_file()) +
                             "\n[gpio]\nchip = " + TomlString(board_.setting()) +
                             "\n[tty]\nsysfs_root = " + TomlString(sysfs_.SysfsRoot()) +
                             "\ndev_dir = " + TomlString(sysfs_.DevDir()) + api +
                             "\n[controller]\n" + s.controller + "\n");
    // Counted before the start, because the board keeps the edges of earlier runs. The wait below
    // then asks for one new pulse that is also over, not for one left from before a restart.
    size_t pulses = Ons(54);
    // The new object is built before the assignment destroys the old one. An earlier service must
    // therefore be stopped before Start is called again, or two would run at once and want the
    // same port.
    service_ = std::make_unique<Service>(config_, dir_.Path("tarsel/root"), dir_.Path("tarsel"),
                                         dir_.Path("tarsel.out"));
    ASSERT_TRUE(WaitUntil([&] { return Ons(54) == pulses + 1 && AtRest(54); }, 30s)) << Output();
    if (api_listens) {
      ASSERT_TRUE(WaitUntil([&] { return Get("/api/status/ping").status == 200; }, 10s))
          << Output();
    }
  }
  void Restart(const ::tarsel::SetUp& s) {
    EXPECT_EQ(service_->Stop(), 0);
    Start(s);
  }

  std::string Url(const std::string& path) const {
    return (tls_ ? "https://localhost:" : "http://localhost:") + std::to_string(port_) + path;
  }
  CurlResult Get(const std::string& path) { return Curl({"--cacert", pki_->ca_file(), Url(path)}); }
  // POST with the token `token` ("" for none) and the JSON body `body` ("" for none).
  CurlResult Post(const std::string& path, const std::string& token, const std::string& body = "") {
    std::vector<std::string> args = {"--cacert", pki_->ca_file(), "-X", "POST"};
    // An empty token sends no Authorization header at all, which is a different case from sending
    // a wrong one.
    if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body});
    args.push_back(Url(path));
    return Curl(args);
  }

  // Writes `code` on the reader at `port_path` until `happened` holds.
  bool Scan(const std::string& port_path, const std::string& code,
            const std::function<bool()>& happened) {
    // Each attempt writes the code and watches for up to 5 s, so giving up takes about 30 s. A
    // code can be written more than once, and the condition has to describe the state that the
    // test waits for, not the single write.
    for (int attempt = 0; attempt < 6; ++attempt) {
      readers_.at(port_path)->Write(code + "\r");
      if (WaitUntil(happened, 5s)) return true;
    }
    return false;
  }
  size_t AccessRequests() const {
    size_t n = 0;
    for (const auto& r : events_.Requests()) n += r.path == "/events/access";
    return n;
  }
  // Counts the changes to 1 since the board was made, so a pulse that is already over still
  // counts, which a look at the present level would miss. In these tests 66 is the entry release,
  // 67 the exit release and 54 the ready pulse.
  size_t Ons(int offset) const {
    size_t n = 0;
    for (const auto& e : board_.Events(offset)) n += e.value == 1;
    return n;
  }
  // A line without a known level counts as off.
  bool AtRest(int offset) const { return board_.Level(offset).value_or(0) == 0; }
  // Lines of the service's output that contain every one of `parts`.
  size_t Lines(const std::vector<std::string>& parts) const {
    // Reads the whole output again at each call, so it can be polled while the service writes. The
    // parts may stand in any order but must share one line.
    std::istringstream out(Output());
    size_t n = 0;
    for (std::string line; std::getline(out, line);) {
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }
  std::string Output() const { return dir_.Read("tarsel.out"); }
  // Everything in the log folder, and the console output.
  std::string Logs() const {
    std::string all = Output();
    fs::path folder = dir_.Path("tarsel/root/var/log");
    if (!fs::exists(folder)) return all;
    for (const auto& f : fs::recursive_directory_iterator(folder)) {
      if (!f.is_regular_file()) continue;
      std::ifstream in(f.path());
      all += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return all;
  }
  // Runs the program's own journal command on the same root and configuration as the service. Both
  // tests that use it stop the service first. Error output goes into the same text, so a failure
  // can be read there.
  std::string JournalText() {
    std::string out = dir_.Path("journal.out");
    std::string cmd = "TARSEL_ROOT=" + dir_.Path("tarsel/root") + " " + TARSEL_BINARY_DIR +
                      "/tarsel journal -c " + config_ + " > " + out + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return dir_.Read("journal.out");
  }

  testsupport::HttpsServer events_;
  testsupport::ScratchDir dir_;
  testsupport::SysfsFixture sysfs_;
  testsupport::SimGpioBoard board_;
  std::map<std::string, std::unique_ptr<testsupport::PtyPair>> readers_;
  std::shared_ptr<testsupport::TestPKI> pki_;
  std::string tokens_file_, token_, config_;
  uint16_t port_ = 0;
  bool tls_ = true;
  // Declared last and so destroyed first: the service is stopped while the board, the readers and
  // the events service still exist, even when a test ends early.
  std::unique_ptr<Service> service_;
};

TEST_F(RemoteDoorTest, WithoutATokensFileThereAreNoDoorRoutesAndTheAPIIsAsBefore) {
  Start({.tls = false, .tokens = false});
  for (const char* path : {"/api/doors/entry/open", "/api/doors/exit/open", "/api/doors/lockdown"}) {
    // 404 and not 401: without a tokens file the routes do not exist at all, even for a request
    // with a valid body.
    EXPECT_EQ(Post(path, "", R"({"on":true})").status, 404) << path;
  }
  EXPECT_EQ(Get("/api/doors").status, 404);
  // Without a tokens file this change needs no token, even over plain HTTP. The last test shows
  // the other side: once a tokens file is set but cannot be used, the same request is refused.
  auto network = Post("/api/config/network", "", R"({"ip":"10.0.0.5","port":9000})");
  EXPECT_EQ(network.status, 200) << network.errors;
  EXPECT_EQ(network.body, "{}\n");
  EXPECT_EQ(Ons(66), 0u);
}

TEST_F(RemoteDoorTest, AGoodTokenOpensTheDoorAndNothingElseDoes) {
  // Gives the exit door an input, so the state below shows a role for the exit and null for the
  // entry.
  Start({.controller = "exit_input = \"exit_button\""});
  // Without a token, with a wrong one: 401 and nothing switches.
  EXPECT_EQ(Post("/api/doors/entry/open", "").status, 401);
  EXPECT_EQ(Post("/api/doors/entry/open", token_ + "x").status, 401);
  EXPECT_EQ(Ons(66), 0u);

  // The release is on when the answer arrives.
  auto open = Post("/api/doors/entry/open", token_, R"({"reason":"visitor without a ticket"})");
  // Read straight after the answer and before any expectation, so the level belongs to the moment
  // when the caller learns of the release.
  bool on_at_answer = board_.Level(66).value_or(0) == 1;
  EXPECT_EQ(open.status, 200) << open.errors << Output();
  EXPECT_EQ(open.body, "{\"door\":\"entry\",\"released\":true}\n");
  // Without this header a browser keeps the answer from pages of another origin.
  EXPECT_EQ(open.Header("Access-Control-Allow-Origin"), "");
  EXPECT_TRUE(on_at_answer);
  // While it releases: 409; the state shows it.
  auto again = Post("/api/doors/entry/open", token_);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "entry is already releasing\n");
  auto doors = Get("/api/doors");
  EXPECT_EQ(doors.status, 200);
  EXPECT_NE(doors.body.find(R"({"door":"entry","releasing":true,)"), std::string::npos)
      << doors.body;
  // Starts after the entry's last decision, which is left unchecked at this point, and then fixes
  // the exit's whole object up to the end of the list.
  EXPECT_NE(doors.body.find(R"("reader":"online","input":null},{"door":"exit","releasing":false,"last_decision":null,"reader":"online","input":{"role":"exit_button","active":false}}]})"),
            std::string::npos)
      << doors.body;
  // A passage confirms it: release off, confirmation pulse, as for a granted code.
  board_.SetInput(70, 0);
  ASSERT_TRUE(WaitUntil([&] { return Ons(71) == 1; }, 10s)) << Output();
  board_.ClearInput(70);
  ASSERT_TRUE(WaitUntil([&] { return AtRest(66) && AtRest(71); }, 10s));
  EXPECT_EQ(AccessRequests(), 0u) << "no events-service request for a remote open";
  // The log line may arrive after the outputs have switched, so it is waited for. The next check
  // then requires that this one line also holds the decision and the token's name.
  ASSERT_TRUE(WaitUntil([&] { return Lines({"code decision", "remote open"}) == 1; }, 5s));
  EXPECT_EQ(Lines({"code decision", "granted", "remote open", "console"}), 1u) << Output();
  doors = Get("/api/doors");
  // The time of the decision varies, so the text is matched in two pieces on either side of it.
  EXPECT_NE(doors.body.find(R"("releasing":false,"last_decision":{"time":")"), std::string::npos)
      << doors.body;
  EXPECT_NE(doors.body.find(R"("decision":"granted","reason":"remote open"},"reader":"online")"),
            std::string::npos)
      << doors.body;

  // The exit side too; a token taken out of the file opens nothing.
  EXPECT_EQ(Post("/api/doors/exit/open", token_).status, 200);
  EXPECT_EQ(Ons(67), 1u);
  // The file changes while the service runs, and the very next request with the old token gets
  // 401, so a withdrawal needs no restart.
  ASSERT_FALSE(server::RemoveToken(tokens_file_, "console"));
  EXPECT_EQ(Post("/api/doors/entry/open", token_).status, 401);
  // Still the single release from the start of the test: neither the 409 nor the refused tokens
  // switched anything.
  EXPECT_EQ(Ons(66), 1u);

  // Five failures within the minute (two above, one just now, two more): the 6th is 429.
  EXPECT_EQ(Post("/api/doors/entry/open", "wrong").status, 401);
  EXPECT_EQ(Post("/api/doors/entry/open", "wrong").status, 401);
  auto limited = Post("/api/doors/entry/open", "wrong");
  // The request without a token counts as a failure like the wrong ones, and the successful opens
  // in between do not set the count back.
  EXPECT_EQ(limited.status, 429);
  EXPECT_NE(limited.Header("Retry-After"), "");
  EXPECT_EQ(Lines({"API client refused for a while"}), 1u);

  // The log folder and the journal name the token, never show it.
  EXPECT_EQ(service_->Stop(), 0);
  // token_ still holds the value after its removal from the file, so the search looks for the real
  // secret that was sent.
  EXPECT_EQ(Logs().find(token_), std::string::npos);
  EXPECT_NE(Logs().find("console"), std::string::npos);
  std::string journal = JournalText();
  EXPECT_EQ(journal.find(token_), std::string::npos);
  size_t remote = 0;
  std::istringstream lines(journal);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"remote_open\"") == std::string::npos) continue;
    ++remote;
    EXPECT_NE(line.find(R"("token":"console")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("client":"127.0.0.1")"), std::string::npos) << line;
  }
  // One entry for the entry door and one for the exit. The attempts answered with 401, 409 or 429
  // leave no remote_open entry.
  EXPECT_EQ(remote, 2u) << journal;
  EXPECT_NE(journal.find(R"("reason":"visitor without a ticket")"), std::string::npos) << journal;
}

TEST_F(RemoteDoorTest, LockdownKeepsEverybodyOutAcrossARestartAndLetsPeopleLeave) {
  Start({});
  auto on = Post("/api/doors/lockdown", token_, R"({"on":true})");
  EXPECT_EQ(on.status, 200) << on.errors;
  EXPECT_EQ(on.body, "{\"lockdown\":true}\n");
  EXPECT_EQ(Post("/api/doors/lockdown", token_, R"({})").status, 400);
  // Turning the lockdown off needs a token as well. That the lockdown survived this request and
  // the malformed one before it shows in the refused code below.
  EXPECT_EQ(Post("/api/doors/lockdown", "", R"({"on":false})").status, 401);
  struct stat st{};
  ASSERT_EQ(::stat(dir_.Path("tarsel/root/var/lib/Orbin/oxa/lockdown").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An entry code: refused without asking the events service; an exit code: granted.
  ASSERT_TRUE(Scan("1.2", "OK-IN", [&] { return Lines({"code decision", "lockdown"}) == 1; }))
      << Output();
  EXPECT_EQ(AccessRequests(), 0u);
  EXPECT_EQ(Ons(66), 0u);
  // A good token does not get past the lockdown either: the remote open is refused with a status
  // of its own, and the release stays off.
  EXPECT_EQ(Post("/api/doors/entry/open", token_).status, 423);
  EXPECT_EQ(Ons(66), 0u);
  ASSERT_TRUE(Scan("1.4", "OK-OUT", [&] { return Ons(67) == 1; })) << Output();
  // The total is one, from the exit code alone: leaving still asks the events service, while the
  // entry code was decided without it.
  EXPECT_EQ(AccessRequests(), 1u);
  EXPECT_NE(Get("/api/status/health").body.find("\"lockdown\":true"), std::string::npos);
  EXPECT_NE(Get("/metrics").body.find("\ntarsel_lockdown 1\n"), std::string::npos);

  // A restart keeps it.
  Restart({});
  EXPECT_NE(Get("/api/doors").body.find("{\"lockdown\":true,"), std::string::npos);
  // Two, because the output file still holds the refusal from before the restart.
  ASSERT_TRUE(Scan("1.2", "OK-IN-2", [&] { return Lines({"code decision", "lockdown"}) == 2; }))
      << Output();
  EXPECT_EQ(Ons(66), 0u);

  // Off: entries work again.
  EXPECT_EQ(Post("/api/doors/lockdown", token_, R"({"on":false})").body, "{\"lockdown\":false}\n");
  // The first release of the entry door in the whole test, so a count of one also shows that
  // nothing opened it earlier.
  ASSERT_TRUE(Scan("1.2", "OK-IN-3", [&] { return Ons(66) == 1; })) << Output();
  EXPECT_NE(Get("/metrics").body.find("\ntarsel_lockdown 0\n"), std::string::npos);
  EXPECT_EQ(service_->Stop(), 0);
  std::string journal = JournalText();
  EXPECT_NE(journal.find(R"("type":"lockdown")"), std::string::npos) << journal;
  EXPECT_NE(journal.find(R"("on":true,"client":"127.0.0.1","token":"console")"),
            std::string::npos)
      << journal;
}

TEST_F(RemoteDoorTest, AnUnsafeSetUpRefusesAsDocumentedAndTheDoorsWork) {
  struct Case {
    const char* name;
    ::tarsel::SetUp setup;
    // Tells Start whether to wait for the API. In the last case nothing listens, so the wait would
    // run out, and the requests bring back status 0 as there is no HTTP answer.
    bool api_listens;
    const char* startup_error;  // in the error entry
    int change_status;          // a state change with a good token
  } cases[] = {
      {"tokens without TLS", {.tls = false}, true, "tokens need HTTPS", 403},
      {"a 0644 tokens file", {.tokens_mode = 0644}, true, "tokens file is not private", 403},
      {"a 0644 key", {.key_mode = 0644}, false, "is readable or writable by group or others", 0},
  };
  // The board's count of releases goes on over the three services, so the expected number grows by
  // one with each case: 0, 1 and 2 before the scan.
  size_t grants = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.setup, c.api_listens);
    // At least one, since the output is shared by all cases; each case looks for a text of its
    // own.
    EXPECT_GE(Lines({"ERR", c.startup_error}), 1u) << Output();
    EXPECT_EQ(Post("/api/doors/entry/open", token_).status, c.change_status);
    EXPECT_EQ(Post("/api/config/network", token_, R"({"ip":"10.0.0.5","port":9000})").status,
              c.change_status);
    if (c.api_listens) {
      // Where the API listens, refusing changes does not stop it from answering a plain read.
      EXPECT_EQ(Get("/api/status/ping").status, 200);
    }
    EXPECT_EQ(Ons(66), grants) << "nothing opened through the API";
    // The code is granted through the reader under the same set-up whose API refused to open the
    // door, so the fault stays limited to the API.
    ASSERT_TRUE(Scan("1.2", "OK-" + std::to_string(grants),
                     [&] { return Ons(66) == grants + 1; }))
        << "the doors work\n" << Output();
    ++grants;
    board_.SetInput(70, 0);  // a passage ends the release at once
    ASSERT_TRUE(WaitUntil([&] { return AtRest(66); }, 10s));
    board_.ClearInput(70);
    // Has to come before the next round's Start, which creates a new service on the same port.
    EXPECT_EQ(service_->Stop(), 0);
  }
}

}  // namespace
}  // namespace tarsel
