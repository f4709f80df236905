// Start and shutdown of the server: Run's results and log lines, a listener
// that cannot open, and a shutdown that lets requests in hand finish.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tests/server/server_fixture.hpp"

namespace tarsel::server::testing {
namespace {

// Runs Run(ctx, options) with a context that is already cancelled or never
// cancelled; gives up (failing) after 20 s.
helvox::Error RunAlone(helvox::Context ctx, Options options) {
  // The task borrows ctx and options by reference, which holds because this function returns only
  // once the task has ended.
  auto run = std::async(std::launch::async, [&] { return server::Run(ctx, options); });
  if (run.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "Run did not return";
    // A future from std::async waits for its task when destroyed, so returning here would hang on
    // the same Run. Ending the process is the only way out.
    std::abort();
  }
  return run.get();
}

TEST_F(ServerTest, OrderlyShutdownIsSuccessAndLogged) {
  Start();
  ASSERT_TRUE(Get("/api/status/ping"));
  helvox::Error err = Stop();
  EXPECT_FALSE(err) << err.Message();

  // Read only after Stop has handed back Run's result, so that lines written during the shutdown
  // are included.
  auto lines = log_.capture->Lines();
  bool listen = false, closed = false;
  for (const auto& line : lines) {
    if (line.level != helvox::log::Level::Info) continue;
    listen |= line.message == "listen http on 127.0.0.1:" + std::to_string(port_);
    // The closing line has no message text, only an "error" field. The count check comes first
    // because at() throws on a missing key, and other Info lines need not have that field.
    closed |= line.message.empty() && line.fields.count("error") &&
              line.fields.at("error") == "http server: http: Server closed";
  }
  EXPECT_TRUE(listen);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(RawConnection::Dial(port_).connected()) << "still accepting after Run returned";
}

TEST(RunTest, PortInUseIsAnError) {
  // A listener held by the test makes the port busy. Binding with port 0 lets the system pick a
  // free one, getsockname reads the choice back into addr, and fd stays open until Run has
  // returned so that nothing else can free the port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  Options options;
  options.address = address;
  bool listened = false;
  options.on_listen = [&](uint16_t) { listened = true; };
  helvox::Error err = RunAlone(helvox::Context::Background(), options);
  ::close(fd);
  // The prefix stops after "bind: " because the system's own reason follows. That text is not
  // compared, only required to be present by the size check below.
  const std::string prefix =
      "could not run servers: fail to create http listener: listen tcp " + address + ": bind: ";
  EXPECT_EQ(err.Message().substr(0, prefix.size()), prefix) << err.Message();
  EXPECT_GT(err.Message().size(), prefix.size());
  EXPECT_FALSE(listened);
}

TEST(RunTest, UnusableAddressIsAnError) {
  // In turn: no port at all, a service name instead of a number, a port above 65535, and an octet
  // above 255. Only the text up to the address is compared, as the reason differs by case.
  for (const char* address : {"nonsense", "127.0.0.1:http", "127.0.0.1:70000", "999.1.1.1:80"}) {
    Options options;
    options.address = address;
    helvox::Error err = RunAlone(helvox::Context::Background(), options);
    const std::string prefix =
        std::string("could not run servers: fail to create http listener: listen tcp ") + address;
    EXPECT_EQ(err.Message().substr(0, prefix.size()), prefix) << err.Message();
  }
}

TEST(RunTest, EndedContextStopsAtOnce) {
  LogGuard log;
  auto [ctx, cancel] = helvox::WithCancel(helvox::Context::Background());
  // Cancelled before Run is even called, so Run must notice a context that has already ended, and
  // must report it as success.
  cancel();
  Options options;
  options.address = "127.0.0.1:0";
  helvox::Error err = RunAlone(ctx, options);
  EXPECT_FALSE(err) << err.Message();
}

TEST(RunTest, ListenAddressSettingDefaultsToAllInterfacesOnPort46846) {
  // The defaults have to be checked before SetListenAddress below changes what ListenAddress
  // returns.
  EXPECT_EQ(ListenAddress(), "0.0.0.0:46846");
  EXPECT_EQ(Options{}.address, "0.0.0.0:46846");
  SetListenAddress("127.0.0.1:0");
  EXPECT_EQ(ListenAddress(), "127.0.0.1:0");
  // Run without options listens where the setting says.
  LogGuard log;
  auto [ctx, cancel] = helvox::WithCancel(helvox::Context::Background());
  auto run = std::async(std::launch::async, [ctx = ctx] { return server::Run(ctx); });
  bool listening = false;
  // Without options there is no on_listen callback, so the log is polled for up to 20 s (400 times
  // 50 ms). Only the start of the line is matched, since port 0 leaves the real port to the
  // system.
  for (int i = 0; i < 400 && !listening; ++i) {
    for (const auto& line : log.capture->Lines()) {
      listening |= line.message.rfind("listen http on 127.0.0.1:", 0) == 0;
    }
    if (!listening) std::this_thread::sleep_for(50ms);
  }
  // Cancelled whether or not the line was seen, so that Run ends and the wait below can succeed.
  cancel();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(run.get());
  EXPECT_TRUE(listening);
  // The setting outlives this test, so the default is put back for tests that run later in the
  // same process.
  SetListenAddress(std::string(kDefaultListenAddress));
}

TEST_F(ServerTest, RequestInHandFinishesBeforeRunReturns) {
  Start();
  store_->Block();
  auto answer = std::async(std::launch::async, [this] {
    return Post("/api/config/network", R"({"ip":"10.0.0.5","port":9000})");
  });
  // Stop must not begin before the request is inside Put, or there would be no request in hand to
  // wait for.
  ASSERT_TRUE(store_->WaitEntered(20s));
  // Stop returns only when Run does, and Run is waiting for the blocked handler, so calling it on
  // this thread would keep Unblock from ever being reached.
  auto stopped = std::async(std::launch::async, [this] { return Stop(); });

  // Shutdown has begun: the listener closes while the handler still runs.
  bool refused = false;
  for (int i = 0; i < 400 && !refused; ++i) {
    refused = !RawConnection::Dial(port_).connected();
    if (!refused) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(refused);
  // A wait of zero only polls: timeout means that Stop, and so Run, is still waiting for the
  // handler.
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout) << "Run returned too early";

  store_->Unblock();
  auto r = answer.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{}\n");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_EQ(store_->Received().size(), 1u);
  helvox::Error err = stopped.get();
  EXPECT_FALSE(err) << err.Message();
}

// Ping, Health and the router's own answers do not wait for a handler
// thread: with the only one held by a request that blocks, they still come.
TEST_F(ServerTest, QuickAnswersDoNotWaitForBusyHandlerThreads) {
  Options options;
  options.handler_threads = 1;
  Start(options);
  store_->Block();
  auto blocked = std::async(std::launch::async, [this] {
    return Post("/api/config/network", R"({"ip":"10.0.0.5","port":9000})");
  });
  // From here the single handler thread is taken, so an answer that needed one could not come
  // before Unblock.
  ASSERT_TRUE(store_->WaitEntered(20s));
  struct Case {
    std::string_view target;
    int status;
  };
  for (const Case& c : {Case{"/api/status/ping", 200}, Case{"/api/status/ping/", 301},
                        Case{"/api/nothing", 404}}) {
    auto r = Exchange(port_, MakeRequest("GET", c.target), 5s);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
  }
  auto wrong = Exchange(port_, MakeRequest("POST", "/api/status/ping"), 5s);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 405);
  // Four answers have arrived by now (200, 301, 404 and 405), yet only the ping leaves a request
  // line: the router's own answers are not logged there.
  EXPECT_EQ(log_.capture->RequestLines().size(), 1u);  // the ping; the blocked one is not done
  store_->Unblock();
  auto r = blocked.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, HalfReadRequestIsAnsweredDuringShutdown) {
  Start();
  RawConnection c = RawConnection::Dial(port_);
  ASSERT_TRUE(c.connected());
  // A full exchange first shows that the connection is accepted and kept alive, so the partial
  // head that follows belongs to a connection the server already holds.
  ASSERT_TRUE(c.RoundTrip(MakeRequest("GET", "/api/status/ping")));
  ASSERT_TRUE(c.Send("GET /api/status/ping HTTP/1.1\r\n"));
  std::this_thread::sleep_for(1s);  // let the server take in the first line
  auto stopped = std::async(std::launch::async, [this] { return Stop(); });
  // Gives the shutdown time to begin before the rest of the head arrives.
  std::this_thread::sleep_for(200ms);
  auto r = c.RoundTrip("Host: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(10s));
  EXPECT_FALSE(stopped.get());
}

// An answer larger than the socket takes at once, then a small one, on one
// kept-alive connection: each arrives whole and in order.
TEST(RunTest, AnswersLargerThanTheSocketBufferArriveWholeAndInOrder) {
  const std::string large(8 << 20, 'x');
  // A promise can't be copied; holding it through a shared pointer keeps the on_listen lambda
  // copyable.
  auto listening = std::make_shared<std::promise<uint16_t>>();
  Options options;
  options.address = "127.0.0.1:0";
  options.on_listen = [listening](uint16_t p) { listening->set_value(p); };
  auto [ctx, cancel] = helvox::WithCancel(helvox::Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] {
    // The handler is passed straight to httpServe, so the test chooses the body itself instead of
    // going through the API's routes.
    return httpServe(ctx, options, [&](ResponseWriter& w, const Request& r) {
      w.Write(r.path == "/large" ? std::string_view(large) : std::string_view("small"));
    });
  });
  // Locals are destroyed in reverse order, so this cancels before the destructor of run waits for
  // the server. Without it a failed assertion would hang there. On the normal path cancel is
  // called twice, here and at the end of the test.
  struct StopAtEnd {  // also when an assertion ends the test early
    helvox::CancelFunc cancel;
    ~StopAtEnd() { cancel(); }
  } stop{cancel};
  auto port = listening->get_future();
  ASSERT_EQ(port.wait_for(20s), std::future_status::ready);
  RawConnection c = RawConnection::Dial(port.get());
  // Both requests go out together, so the second can already be waiting while the 8 MiB answer to
  // the first is still being written.
  ASSERT_TRUE(c.Send(MakeRequest("GET", "/large") + MakeRequest("GET", "/small")));
  auto first = c.Read(20s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body.size(), large.size());
  EXPECT_EQ(first->body, large);
  auto second = c.Read(20s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "small");
  cancel();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  // After a cancel httpServe reports ErrServerClosed, whereas Run returns no error.
  EXPECT_TRUE(helvox::Is(run.get(), ErrServerClosed));
}

TEST_F(ServerTest, IdleConnectionsDoNotHoldShutdown) {
  Start();
  std::vector<RawConnection> kept;
  for (int i = 0; i < 5; ++i) {  // keep-alive after one answered request
    kept.push_back(RawConnection::Dial(port_));
    ASSERT_TRUE(kept.back().RoundTrip(MakeRequest("GET", "/api/status/ping")));
  }
  for (int i = 0; i < 5; ++i) kept.push_back(RawConnection::Dial(port_));  // never used
  // This connection is made last and the backlog is taken in order, so its answer means the ten
  // before it have been accepted.
  ASSERT_TRUE(Get("/api/status/ping"));  // all of them accepted by now
  helvox::Error err = Stop();
  EXPECT_FALSE(err) << err.Message();
  for (auto& c : kept) EXPECT_TRUE(c.WaitClosed(10s));
}

}  // namespace
}  // namespace tarsel::server::testing
