/*
 * Checks that SetServer validates an address, stores it in the custom app.toml and changes the
 * running settings. Most tests start the configuration, call SetServer with stdout captured,
 * because an accepted address is printed, and then compare the file, CurrentServer and the
 * returned error. A refused call has to leave the file and the running address as they were. The
 * last two tests put the replacement of the file under stress, first with several threads and then
 * with a child process that is killed at random moments.
 */
#include "pkg/config/network.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "pkg/config/files.hpp"
#include "pkg/config/log.hpp"
#include "pkg/config/toml_tree.hpp"
#include "tests/config/fixture.hpp"

namespace tarsel::config {
namespace {

namespace fs = std::filesystem;
namespace hlog = helvox::log;
using helvox::model::Network;

// The server and server_port fields get values that no test expects, so a mix-up with ip and port
// would show in the comparisons.
Network Address(std::string ip, uint32_t port) {
  Network n;
  n.ip = std::move(ip);
  n.port = port;
  n.server = "ignored.example";
  n.server_port = 1;
  return n;
}

// An address whose ip is made from its port, so a mix of two is detectable.
Network Derived(uint32_t port) {
  // The port's bytes become the last three parts: 4242 is 16 * 256 + 146 and gives 10.0.16.146.
  // For valid ports the second part is 0.
  return Address(fmt::format("10.{}.{}.{}", (port >> 16) & 255, (port >> 8) & 255, port & 255),
                 port);
}

// Returns the permission bits without the file type. stat follows links, so for a linked file this
// is the mode of its target.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Counts files that a write has begun but not yet renamed or removed. The folder must exist, since
// the iterator throws otherwise.
size_t TemporaryFiles(const std::string& folder) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(".app.toml.tmp-")) ++n;
  }
  return n;
}

class ServerAddressTest : public ConfigTest {
 protected:
  // Reads the file from disk, independently of the running settings. A parse error is recorded as
  // a failure and gives an empty table, so the calling test goes on.
  toml::table ParseCustom() {
    auto t = ParseTOML(scratch.Read("root/etc/Orbin/oxa/app.toml"), CustomPath());
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : toml::table{};
  }
};

TEST_F(ServerAddressTest, NoRecordNoChange) {
  ASSERT_FALSE(Start());
  EXPECT_EQ(SetServer(nullptr).Message(), "network is nil");
  // A null record is refused before anything is written.
  EXPECT_FALSE(fs::exists(CustomPath()));
}

TEST_F(ServerAddressTest, CreatesTheCustomFileAndARestartReadsItBack) {
  ASSERT_FALSE(Start());
  ASSERT_FALSE(fs::exists(fs::path(CustomPath()).parent_path())) << "made by the first write";
  Network n = Address("10.0.0.5", 9000);
  ::testing::internal::CaptureStdout();
  helvox::Error err = SetServer(&n);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "10.0.0.5 9000\n");
  ASSERT_FALSE(err) << err.Message();

  // The running settings follow at once, without a restart.
  EXPECT_EQ(CurrentServer(), (ServerSettings{"10.0.0.5", 9000}));
  toml::table t = ParseCustom();
  const toml::node* ip = FindPath(t, "server.ip");
  const toml::node* port = FindPath(t, "server.port");
  ASSERT_TRUE(ip && ip->is_string());
  ASSERT_TRUE(port && port->is_integer());
  EXPECT_EQ(ip->as_string()->get(), "10.0.0.5");
  EXPECT_EQ(port->as_integer()->get(), 9000);
  // The merged settings also hold the built-in layers; copying those into the custom file would
  // freeze them against later changes.
  EXPECT_EQ(t.size(), 1u);  // nothing but the server table
  EXPECT_EQ(ModeOf(CustomPath()), 0600u);

  // The second start has only the file to go by, so it proves that the address was stored and not
  // just kept in memory.
  hlog::ResetToInitial();
  ASSERT_FALSE(Start());
  EXPECT_EQ(CurrentServer(), (ServerSettings{"10.0.0.5", 9000}));
}

TEST_F(ServerAddressTest, KeepsEveryOtherKeyAndTheKeysSpelling) {
  WriteCustom(R"(# operator's notes are not kept
[log]
level = "Debug"

[Server]
IP = "1.1.1.1"
name = "primary"

[extra]
list = [1, 2]
nested.deep = true
)");
  ASSERT_FALSE(Start());
  Network n = Address("10.0.0.6", 81);
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(SetServer(&n));
  ::testing::internal::GetCapturedStdout();

  toml::table t = ParseCustom();
  EXPECT_EQ(FindPath(t, "log.level")->value_or(std::string()), "Debug");
  EXPECT_EQ(FindPath(t, "extra.list")->as_array()->size(), 2u);
  EXPECT_EQ(FindPath(t, "extra.nested.deep")->value_or(false), true);
  const toml::table* server = FindTable(t, "server");
  ASSERT_NE(server, nullptr);
  // FindTable ignores case, while contains is exact. Together they show that the existing
  // "[Server]" was updated under its own spelling.
  EXPECT_TRUE(t.contains("Server"));
  EXPECT_EQ(server->size(), 3u);  // IP, name and port: no second ip key
  EXPECT_EQ((*server)["IP"].value_or(std::string()), "10.0.0.6");
  EXPECT_EQ((*server)["name"].value_or(std::string()), "primary");
  EXPECT_EQ((*server)["port"].value_or(int64_t{0}), 81);
  EXPECT_EQ(CurrentLog().Level, "Debug");
}

TEST_F(ServerAddressTest, RefusesToReplaceAFileItCannotRead) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    // The start of the reason. "[server" fills seven columns, so the missing bracket is reported
    // at 1:8.
    std::string cause;
  } cases[] = {
      {"unparsable", [this] { WriteCustom("[server\nip = \"1.1.1.1\"\nkeep = 1\n"); },
       "refusing to replace " + CustomPath() + ": " + CustomPath() + ":1:8: "},
      {"a folder", [this] { fs::create_directories(CustomPath()); },
       "read " + CustomPath() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(scratch.path());
    fs::create_directories(env.work_dir);
    // The file is still absent at start and is spoiled afterwards, so the error must come from
    // SetServer reading the file again, not from loading.
    ASSERT_FALSE(Start());
    c.prepare();
    const std::string before = scratch.Read("root/etc/Orbin/oxa/app.toml");
    const ServerSettings server_before = CurrentServer();

    Network n = Address("10.0.0.7", 82);
    ::testing::internal::CaptureStdout();
    helvox::Error err = SetServer(&n);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(err.Message().starts_with("could not update server settings: " + c.cause))
        << err.Message();
    // The unreadable file may hold keys worth keeping, such as `keep`, so it must stay byte for
    // byte.
    EXPECT_EQ(scratch.Read("root/etc/Orbin/oxa/app.toml"), before);
    EXPECT_EQ(CurrentServer(), server_before);
    EXPECT_EQ(TemporaryFiles(env.root + "/etc/Orbin/oxa"), 0u);
    hlog::ResetToInitial();
  }
}

TEST_F(ServerAddressTest, RefusesAddressesThatAreNotAnAddress) {
  // The parts are no longer than the 63 bytes that DNS permits, so only the total breaks the rule:
  // 3 * 63 + 62 plus three dots is 254.
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(62, 'd');  // 254 bytes
  struct Case {
    std::string ip;
    uint32_t port;
    // The ip is quoted with control characters escaped, so a line break in it cannot begin a line
    // of its own in a log. An overlong ip is given by its length alone: 1 << 20 is 1048576 bytes.
    std::string message;
  } cases[] = {
      {"1.2.3.4\nFORGED LINE", 80,
       "invalid server address: ip \"1.2.3.4\\nFORGED LINE\" is neither an IP address nor a "
       "host name"},
      {std::string(1 << 20, '\x7f'), 80,
       "invalid server address: ip of 1048576 bytes is longer than a host name may be (253)"},
      {"\x1b[31mred", 80,
       "invalid server address: ip \"\\x1b[31mred\" is neither an IP address nor a host name"},
      {"10.0.0.256", 80, "invalid server address: ip \"10.0.0.256\" is neither an IP address nor a host name"},
      {"-bad.example", 80, "invalid server address: ip \"-bad.example\" is neither an IP address nor a host name"},
      {"a..b", 80, "invalid server address: ip \"a..b\" is neither an IP address nor a host name"},
      {"under_score.example", 80,
       "invalid server address: ip \"under_score.example\" is neither an IP address nor a host name"},
      {long_name, 80, "invalid server address: ip of 254 bytes is longer than a host name may be (253)"},
      {"10.0.0.5", 65536, "invalid server address: port 65536 is not between 1 and 65535"},
      {"10.0.0.5", 4294967295u, "invalid server address: port 4294967295 is not between 1 and 65535"},
  };
  WriteCustom("[server]\nip = \"1.1.1.1\"\nport = 1\n");
  // One start serves the whole loop: refused calls change nothing, so the cases cannot affect one
  // another.
  ASSERT_FALSE(Start());
  const std::string before = scratch.Read("root/etc/Orbin/oxa/app.toml");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Network n = Address(c.ip, c.port);
    ::testing::internal::CaptureStdout();
    helvox::Error err = SetServer(&n);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(scratch.Read("root/etc/Orbin/oxa/app.toml"), before);
    EXPECT_EQ(CurrentServer(), (ServerSettings{"1.1.1.1", 1}));
  }
}

TEST_F(ServerAddressTest, AcceptsLiteralsNamesAndTheEmptyAddress) {
  // One byte shorter than the refused name above, which puts it exactly on the limit of 253.
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(61, 'd');  // 253 bytes
  ASSERT_FALSE(Start());
  // Covers the edges of the accepted range: ports 1 and 65535, a name that begins with a digit, a
  // name without a dot, and an empty ip with port 0, which stands for no address.
  for (const auto& [ip, port] : std::vector<std::pair<std::string, uint32_t>>{
           {"192.168.1.10", 65535}, {"fe80::1", 1}, {"events.example.org", 443},
           {"localhost", 8080}, {"3com.example", 80}, {longest, 80}, {"", 0}}) {
    SCOPED_TRACE(ip);
    Network n = Address(ip, port);
    ::testing::internal::CaptureStdout();
    helvox::Error err = SetServer(&n);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(CurrentServer(), (ServerSettings{ip, port}));
  }
}

// Whatever SetServer accepts, the next start reads back: random addresses
// (most refused), over a custom file that is already close to the size the
// loader reads.
TEST_F(ServerAddressTest, WhatItWritesAFreshStartReadsBack) {
  // The table header, key and quotes add 18 bytes, so the file starts 382 bytes below the limit.
  std::string filler = "[notes]\ntext = \"" + std::string(kMaxConfigFileBytes - 400, 'x') + "\"\n";
  WriteCustom(filler);
  // A fixed seed gives the same addresses on every run, so a failure can be repeated.
  std::mt19937 rng(15);
  // Mixes characters legal in addresses with ones that need escaping in TOML. The zero byte is
  // appended separately because a literal would end there, and the last two bytes form one UTF-8
  // character that random picks can split.
  const std::string alphabet = std::string("abz09-.:_\x7f\n\"\\") + '\0' + "\xc3\xa9";
  int accepted = 0;
  for (int round = 0; round < 16; ++round) {
    std::string ip;
    // About a third of the lengths lie between 200 and 319, on both sides of the 253 limit; the
    // others are 0 to 19.
    size_t len = rng() % 3 == 0 ? 200 + rng() % 120 : rng() % 20;
    for (size_t i = 0; i < len; ++i) ip += alphabet[rng() % alphabet.size()];
    // About a quarter of the ports use the full 32 bits, which is mostly out of range; the others
    // are 0 to 65535.
    uint32_t port = rng() % 4 == 0 ? rng() : rng() % 65536;
    // Random texts are rarely valid, so rounds 0, 3, 6, 9, 12 and 15 get a proper name. The port
    // can still be refused.
    if (round % 3 == 0) ip = "host" + std::to_string(round) + ".example";
    hlog::ResetToInitial();
    ASSERT_FALSE(Start());
    const ServerSettings before = CurrentServer();
    Network n = Address(ip, port);
    ::testing::internal::CaptureStdout();
    helvox::Error err = SetServer(&n);
    ::testing::internal::GetCapturedStdout();
    hlog::ResetToInitial();
    // Starting again drops what was held in memory; the file alone decides what is compared next.
    ASSERT_FALSE(Start());
    if (err) {
      // A refused address must leave the one from an earlier round in the file.
      EXPECT_EQ(CurrentServer(), before) << err.Message();
    } else {
      ++accepted;
      EXPECT_EQ(CurrentServer(), (ServerSettings{ip, port}));
    }
  }
  // Keeps the test from passing with nearly everything refused; six rounds have a valid name.
  EXPECT_GE(accepted, 4);
}

TEST_F(ServerAddressTest, RefusesToGrowTheFileBeyondWhatIsRead) {
  // With 18 bytes of syntax the file ends 22 bytes below the limit, too little for the 68-byte
  // name used below.
  WriteCustom("[notes]\ntext = \"" + std::string(kMaxConfigFileBytes - 40, 'x') + "\"\n");
  ASSERT_FALSE(Start());
  const std::string before = scratch.Read("root/etc/Orbin/oxa/app.toml");
  Network n = Address(std::string(60, 'h') + ".example", 9000);
  ::testing::internal::CaptureStdout();
  helvox::Error err = SetServer(&n);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(err.Message().starts_with("could not update server settings: ")) << err.Message();
  // A larger file would be written well but refused at the next start, so the size has to be
  // checked before the old file is replaced.
  EXPECT_NE(err.Message().find("more than the 4194304 that are read at start"), std::string::npos);
  EXPECT_EQ(scratch.Read("root/etc/Orbin/oxa/app.toml"), before);
}

TEST_F(ServerAddressTest, KeepsPermissionsButNeverWorldWritable) {
  struct Case {
    // Only the write bit for others is dropped: 0666 without 0002 is 0664, and 0602 becomes 0600.
    mode_t before, after;
  } cases[] = {{0640, 0640}, {0600, 0600}, {0644, 0644}, {0666, 0664}, {0602, 0600}};
  ASSERT_FALSE(Start());
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.before);
    WriteCustom("[keep]\nme = 1\n");
    // Set explicitly, because the mode of a newly created file depends on the umask.
    ASSERT_EQ(chmod(CustomPath().c_str(), c.before), 0);
    Network n = Address("10.0.0.8", 83);
    ::testing::internal::CaptureStdout();
    ASSERT_FALSE(SetServer(&n));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ModeOf(CustomPath()), c.after);
  }
}

TEST_F(ServerAddressTest, ALinkedCustomFileStaysALink) {
  const std::string real = scratch.Write("elsewhere/app.toml", "[keep]\nme = 1\n");
  fs::create_directories(env.root + "/etc/Orbin/oxa");
  fs::create_symlink(real, CustomPath());
  ASSERT_FALSE(Start());
  Network n = Address("10.0.0.9", 84);
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(SetServer(&n));
  ::testing::internal::GetCapturedStdout();
  // Renaming a new file over the link itself would turn it into a plain file and leave the target
  // outdated; the replacement has to happen at the target.
  EXPECT_TRUE(fs::is_symlink(CustomPath()));
  toml::table t = ParseCustom();
  EXPECT_EQ(FindPath(t, "keep.me")->value_or(int64_t{0}), 1);
  EXPECT_EQ(FindPath(t, "server.port")->value_or(int64_t{0}), 84);
}

TEST_F(ServerAddressTest, ConcurrentCallsAndReaders) {
  constexpr int kWriters = 4;
  constexpr int kCalls = 15;
  WriteCustom("[keep]\nme = \"yes\"\n");
  ASSERT_FALSE(Start());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        ServerSettings s = CurrentServer();
        // Port 0 means that no address has been set yet. Otherwise the ip must be the one made
        // from this port; a mismatch means the reader saw halves of two calls.
        if (s.Port != 0 && s.Ip != Derived(s.Port).ip) ++torn;
      }
    });
  }
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 1; i <= kCalls; ++i) {
        // Writers use separate port ranges, 1 to 15, 1001 to 1015 and so on, so no two calls store
        // the same address.
        Network n = Derived(static_cast<uint32_t>(w * 1000 + i));
        if (SetServer(&n)) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  std::string printed = ::testing::internal::GetCapturedStdout();
  // The readers stop only after the writers have finished, so they watch the whole run.
  done = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  // 4 * 15 = 60 lines, one for each successful call.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), kWriters * kCalls);
  toml::table t = ParseCustom();
  EXPECT_EQ(FindPath(t, "keep.me")->value_or(std::string()), "yes");
  ServerSettings last = CurrentServer();
  // The file and the running settings must agree on which call came last. Updating them in
  // separate steps without common ordering could leave two different addresses.
  EXPECT_EQ(FindPath(t, "server.ip")->value_or(std::string()), last.Ip);
  EXPECT_EQ(FindPath(t, "server.port")->value_or(int64_t{0}), last.Port);
  EXPECT_EQ(TemporaryFiles(env.root + "/etc/Orbin/oxa"), 0u);
}

// A child process rewrites the custom file as fast as it can and is killed
// with SIGKILL at a random moment, many times over. After every kill the file
// must parse, hold the operator's other key and an address that one single
// call wrote (ip and port belong together).
TEST_F(ServerAddressTest, KilledWritersNeverLeaveABrokenFile) {
  constexpr int kRounds = 150;
  WriteCustom("[keep]\nme = \"yes\"\n");
  ASSERT_FALSE(Start());
  const std::string folder = env.root + "/etc/Orbin/oxa";
  const mode_t mode = ModeOf(CustomPath());
  // Drawn anew for each run and shown on failure. It repeats the chosen delays, though not the
  // exact moment at which a kill lands.
  const unsigned seed = std::random_device()();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 8000);

  int changes = 0, killed_mid_write = 0;
  int64_t last_port = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The child inherits the stdio buffers; text still waiting in them could be printed a second
    // time.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child stays in its loop until it is killed, so it never returns into the test framework.
    // Its stdout goes to /dev/null because SetServer prints accepted addresses.
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      for (uint32_t i = 1;; ++i) {
        // Rounds use separate ranges: round 0 gives ports 1 to 399, round 149 gives 59601 to
        // 59999, still below 65536. A port from a new range therefore proves a write in this
        // round.
        Network n = Derived(static_cast<uint32_t>(round) * 400 + 1 + i % 399);  // valid ports
        SetServer(&n);
      }
    }
    // Now and then a long life, so that the child surely completes writes.
    const int delay = round % 25 == 24 ? 200000 : delay_us(rng);
    // Six of the 150 rounds (24, 49 and so on up to 149) wait 200 ms; the others wait at most 8
    // ms.
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    // Once the child has been collected it can no longer write, so the checks below look at a file
    // at rest.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    // A leftover temporary file shows that the kill fell between its creation and its rename, the
    // moment this test aims for.
    if (TemporaryFiles(folder) > 0) ++killed_mid_write;
    toml::table t = ParseCustom();
    // A rename swaps the file in one step, so the path holds either the old content or the new,
    // with the other key in both.
    ASSERT_EQ(FindPath(t, "keep.me")->value_or(std::string()), "yes") << "round " << round;
    const toml::node* port = FindPath(t, "server.port");
    if (port == nullptr) continue;  // killed before its first rename
    ASSERT_TRUE(port->is_integer());
    const int64_t p = port->as_integer()->get();
    ASSERT_EQ(FindPath(t, "server.ip")->value_or(std::string()),
              Derived(static_cast<uint32_t>(p)).ip);
    if (p != last_port) ++changes;
    last_port = p;
  }
  std::printf("%d rounds, %d with a new address, %d killed with a temporary file open\n", kRounds,
              changes, killed_mid_write);
  // Without this, a child that never completed a write would let the checks above pass on the
  // untouched file.
  EXPECT_GT(changes, 0) << "the child never got a write done";
  // Leftovers must not pile up over the kills: a later child's call clears what an earlier one
  // left, so at most the last one remains.
  EXPECT_LE(TemporaryFiles(folder), 1u);
  EXPECT_EQ(ModeOf(CustomPath()), mode);

  Network n = Address("10.0.0.10", 85);  // the next call clears the leftovers
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(SetServer(&n));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(TemporaryFiles(folder), 0u);
}

}  // namespace
}  // namespace tarsel::config
