/*
 * Runs the API server from start to orderly end. Run starts a thread for httpServe and blocks
 * until it has a result; httpServe builds the router from the options, opens an HTTPServer and
 * ties its shutdown to the context. Secure has to fill in the options before they are passed on,
 * because the router takes its guard from them. The listen address and the security settings are
 * process-wide, each behind its own mutex, and are handed out as copies.
 */
#include "pkg/server/serve.hpp"

#include <future>
#include <mutex>
#include <thread>

#include "helvox/pkg/core/thread.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/server/http_server.hpp"
#include "pkg/server/router.hpp"

namespace tarsel::server {

using helvox::Error;

const Error ErrServerClosed = Error::New("http: Server closed");

namespace {
struct ListenSetting {
  std::mutex mu;
  std::string address{kDefaultListenAddress};
};

// Allocated once and never freed, so the setting stays usable for threads that still run while
// static objects are destroyed at exit.
ListenSetting& Listen() {
  static auto* setting = new ListenSetting;
  return *setting;
}
}  // namespace

void SetListenAddress(std::string address) {
  std::lock_guard lock(Listen().mu);
  Listen().address = std::move(address);
}

std::string ListenAddress() {
  std::lock_guard lock(Listen().mu);
  return Listen().address;
}

namespace {
std::mutex g_security_mu;
Security g_security;  // guarded by g_security_mu
}  // namespace

void SetSecurity(Security security) {
  std::lock_guard lock(g_security_mu);
  g_security = std::move(security);
}

Security CurrentSecurity() {
  std::lock_guard lock(g_security_mu);
  return g_security;
}

// On a TLS error the options are left untouched. With an empty tokens path the guard already in
// the options stays as it was.
Error Secure(const Security& security, Options* options) {
  auto tls = LoadTLS(security.tls_cert, security.tls_key);
  if (!tls.ok()) return tls.error();
  options->tls = tls.value();
  if (!security.tokens.empty()) {
    options->guard = std::make_shared<Guard>(GuardSettings{
        .tokens_file = security.tokens,
        .tls = options->tls != nullptr,
        .protect_reads = security.protect_reads,
    });
  }
  return {};
}

Error httpServe(helvox::Context ctx, const Options& options, Handler handler) {
  auto made = HTTPServer::Make(std::move(handler), options);
  if (!made) return helvox::Errorf("fail to create http listener: %w", made.error());
  std::shared_ptr<HTTPServer> server = *made;
  if (Error err = server->Listen()) return helvox::Errorf("fail to create http listener: %w", err);

  // The shutdown watcher: when the context ends, stop accepting and let the
  // requests in hand finish.
  std::weak_ptr<HTTPServer> weak = server;
  // The callback holds only a weak pointer, so a registered watcher does not keep the server
  // alive. It is registered before Serve, which Shutdown allows, so that a context ending in
  // between still stops the server.
  uint64_t watcher = ctx.OnDone([weak] {
    if (auto s = weak.lock()) s->Shutdown();
  });

  helvox::log::Info().Msgf("listen %s on %s", "http", server->Address());
  if (options.on_listen) options.on_listen(server->Port());

  Error err = server->Serve();
  ctx.RemoveCallback(watcher);
  // Even an orderly shutdown returns an error here; Run recognizes it through the wrapping and
  // turns it into success.
  if (helvox::Is(err, ErrServerClosed)) return helvox::Errorf("http server: %w", err);
  return helvox::Errorf("fail to start http server: %w", err);
}

Error httpServe(helvox::Context ctx, const Options& options) {
  Router router = NewRouter(options.guard);
  Options with_bodies = options;
  // Hooks set by the caller are kept. Each lambda owns a copy of the router, so it does not depend
  // on the local one.
  if (!with_bodies.takes_body) {
    with_bodies.takes_body = [router](const Request& r) { return router.TakesBody(r); };
  }
  if (!with_bodies.quick) {
    with_bodies.quick = [router](const Request& r) { return router.Quick(r); };
  }
  return httpServe(std::move(ctx), with_bodies, router);
}

Error Run(helvox::Context ctx, const Options& options) {
  auto [child, cancel] = helvox::WithCancel(ctx);
  std::promise<Error> slot;  // the serving task's one result
  std::future<Error> result = slot.get_future();
  auto serving = helvox::StartThread(
      "api-serve", [&slot, child = child, &options] { slot.set_value(httpServe(child, options)); });
  if (!serving) return helvox::Errorf("could not run servers: %w", serving.error());
  Error err = result.get();
  // The result can be ready while the thread is still inside set_value. The join keeps `slot` and
  // `options`, which the thread uses by reference, alive until it has finished.
  serving->join();

  Error failure;
  if (helvox::Is(err, ErrServerClosed)) {
    helvox::log::Info().Err(err).Send();
  } else {
    failure = err;
  }
  cancel();
  // The wrapping adds up: a busy port reads "could not run servers: fail to create http listener:
  // ...".
  if (failure) return helvox::Errorf("could not run servers: %w", failure);
  return {};
}

Error Run(helvox::Context ctx) {
  Options options;
  options.address = ListenAddress();
  return Run(std::move(ctx), options);
}

}  // namespace tarsel::server
