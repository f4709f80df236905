/*
 * Runs a scriptable HTTPS server on OpenSSL, with a certificate authority made afresh in a
 * temporary folder. Start opens the socket and a thread for AcceptLoop, which gives each
 * connection its own thread in Serve; that one does the handshake, reads requests in turn and
 * sends what the handler found by Dispatch returns. Handlers, recorded requests and handshakes,
 * open sockets and the worker list are shared under mu_, and changed_ wakes those waiting for a
 * request or for the stop. Stopping is final: stopping_ is not reset, so a server that is to come
 * back has to be a new object.
 */
#include "tests/support/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "pkg/client/tls.hpp"

namespace {
// Threads of the code under test (the heartbeat) may still be in a TLS
// exchange when a test program exits: keep OpenSSL's state alive until then.
[[maybe_unused]] const int kNoExitCleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}  // namespace

namespace tarsel::testsupport {
namespace {

using helvox::Error;
using helvox::Errorf;
using tarsel::client::OpenSSLError;

// 65536 bytes. ReadRequest tests it before each read, so the buffer can pass it by up to one
// chunk.
constexpr size_t kMaxHeaderBytes = 64 << 10;
// 16 MiB, compared with the announced Content-Length before the rest of the body is read.
constexpr size_t kMaxBodyBytes = 16 << 20;

// Changes ASCII letters only and does not depend on the locale, which suits header names.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first, which keeps std::equal from reading past the end of `b`.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
  }
  // A status outside the list still gets a phrase, so tests can use any number.
  return "Status";
}

// ---- certificates

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// `value` is in the syntax of OpenSSL's configuration files. X509_add_ext stores a copy, so the
// extension is freed here whether or not adding it worked.
bool AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

struct CertSpec {
  std::string common_name;
  bool is_ca = false;
  std::string alt_names{};  // "DNS:localhost,IP:127.0.0.1"
};

// A certificate for `key`, signed by `issuer_key` (self-signed when `issuer`
// is null), valid from an hour ago for thirty days.
helvox::Result<Cert> MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer,
                              EVP_PKEY* issuer_key) {
  Cert cert(X509_new(), &X509_free);
  if (!cert) return Error::New(OpenSSLError("X509_new"));
  X509* x = cert.get();
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial number fits eight bytes in DER without a leading zero byte.
  // Random serials also keep certificates apart, which matters because a revocation list names
  // them by serial.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // Version numbers count from zero, so 2 means X.509 version 3, which extensions require. The
  // chain stops at the first failure, and `bn` is freed below in either case.
  bool ok = X509_set_version(x, 2) == 1 && bn != nullptr &&
            BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr &&
            X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600) != nullptr &&
            X509_set_pubkey(x, key) == 1;
  BN_free(bn);
  // This pointer belongs to the certificate: entries added through it change the subject in place.
  // For a self-signed certificate the same name then becomes the issuer.
  X509_NAME* name = X509_get_subject_name(x);
  ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("Tarsel tests"), -1,
                                        -1, 0) == 1;
  ok = ok && X509_NAME_add_entry_by_txt(
                 name, "CN", MBSTRING_ASC,
                 reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0) == 1;
  ok = ok && X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) == 1;
  if (!ok) return Error::New(OpenSSLError("building certificate"));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL which certificates "hash" and "keyid" refer to. The public key must
  // therefore already be set on `x`, and the issuer must have its own subject key identifier,
  // which every certificate made here gets.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  ok = AddExtension(x, &ctx, NID_basic_constraints,
                    spec.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
       AddExtension(x, &ctx, NID_key_usage,
                    spec.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
       AddExtension(x, &ctx, NID_subject_key_identifier, "hash");
  if (ok && !spec.is_ca) {
    ok = AddExtension(x, &ctx, NID_ext_key_usage, "serverAuth") &&
         AddExtension(x, &ctx, NID_authority_key_identifier, "keyid:always") &&
         (spec.alt_names.empty() || AddExtension(x, &ctx, NID_subject_alt_name, spec.alt_names));
  }
  if (!ok) return Error::New(OpenSSLError("certificate extensions"));
  // Signing comes last because the signature covers all the fields and extensions set above. The
  // call returns the signature's size, or 0 on failure.
  if (X509_sign(x, issuer_key, EVP_sha256()) == 0) return Error::New(OpenSSLError("X509_sign"));
  return cert;
}

// Writes the certificate when `cert` is given and otherwise the private key, unencrypted, so one
// of the two may be null.
Error WritePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return Errorf("can't create %s", path);
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Buffered data may fail to reach the disk only at fclose, so its result counts too; the file is
  // closed even after a failed write.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) return Errorf("can't write %s", path);
  return Error();
}

// ---- connection I/O

// Reads from `ssl` into `buffer` until it holds `wanted` bytes; false on end
// of stream or error.
bool ReadUntilSize(SSL* ssl, std::string& buffer, size_t wanted) {
  char chunk[16384];
  // The buffer may end up longer than `wanted`, since a read takes whatever has arrived;
  // ReadRequest cuts the surplus. If enough is already there, nothing is read.
  while (buffer.size() < wanted) {
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

bool WriteAll(SSL* ssl, std::string_view data) {
  // Empty data returns true without calling SSL_write, whose behaviour for zero bytes is
  // undefined.
  while (!data.empty()) {
    int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Parses the request line and headers (without the final blank line).
bool ParseHead(std::string_view head, Request* r) {
  // Splits at the first and the last space: "GET /a?x=1 HTTP/1.1" gives the target "/a?x=1" and
  // the path "/a". A line with fewer than two spaces is refused.
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  r->method = line.substr(0, sp1);
  r->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r->version = line.substr(sp2 + 1);
  // Without a question mark find gives npos, and substr then takes the whole target.
  r->path = r->target.substr(0, r->target.find('?'));
  while (eol != std::string_view::npos) {
    // After the last field's line end `start` equals the size of `head`; substr allows that and
    // gives an empty field, which is skipped.
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view field = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    if (field.empty()) continue;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    // Repeated fields are kept as separate entries in the order they came; Header returns the
    // first of them.
    r->headers.emplace_back(std::string(Trim(field.substr(0, colon))),
                            std::string(Trim(field.substr(colon + 1))));
  }
  return true;
}

// Reads one request; false when the client went away or sent garbage.
bool ReadRequest(SSL* ssl, Request* r) {
  // The buffer lasts for one request only and bytes beyond its body are dropped, so a client has
  // to wait for each answer before it sends the next request.
  std::string buffer;
  char chunk[16384];
  size_t end;
  // The search covers the whole buffer each time because the blank line may be split between two
  // reads.
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHeaderBytes) return false;
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  // `end + 2` keeps the line end of the last field and leaves out the blank line.
  if (!ParseHead(std::string_view(buffer).substr(0, end + 2), r)) return false;
  std::string length_text = r->Header("Content-Length");
  size_t length = length_text.empty() ? 0 : std::strtoul(length_text.c_str(), nullptr, 10);
  // Only bodies with a Content-Length are read; a chunked one is refused. False makes Serve close
  // the connection without an answer.
  if (length > kMaxBodyBytes || r->HasHeader("Transfer-Encoding")) return false;
  // A client that sends this field may hold back its body until it gets the go-ahead, so without
  // the interim answer both sides could wait for each other.
  if (EqualFold(r->Header("Expect"), "100-continue") &&
      !WriteAll(ssl, "HTTP/1.1 100 Continue\r\n\r\n")) {
    return false;
  }
  // Part or all of the body may have arrived together with the head; only the rest is still to be
  // read.
  std::string body = buffer.substr(end + 4);
  if (!ReadUntilSize(ssl, body, length)) return false;
  body.resize(length);
  r->body = std::move(body);
  // Set once the whole body is in, so a slow upload moves this time later.
  r->received = std::chrono::steady_clock::now();
  return true;
}

std::string FormatReply(const Reply& reply, bool keep_alive) {
  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + ReasonPhrase(reply.status) + "\r\n";
  if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  // The length is sent even for an empty body, because on a connection that stays open it is what
  // tells the client where the answer ends.
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += keep_alive ? "\r\n" : "Connection: close\r\n\r\n";
  out += reply.body;
  return out;
}

// Writes to a peer that has gone away raise SIGPIPE; keep it off the
// server's threads (the signal is thread-directed, so blocking it suffices).
void BlockSigpipe() {
  // AcceptLoop calls this before it starts any worker, and new threads inherit the signal mask, so
  // the workers are covered as well. A failed write then shows up as an error from SSL_write.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

// ---- TestPKI

helvox::Result<std::shared_ptr<TestPKI>> TestPKI::Create(
    const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses,
    const std::string& ca_name) {
  // mkdtemp replaces the X characters in place, hence the writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarsel-pki-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return Error::New("can't create a temporary folder");
  // From here on the object owns the folder, so each error return below also removes it with
  // whatever was already written.
  std::shared_ptr<TestPKI> pki(new TestPKI());
  pki->dir_ = tmpl;
  pki->ca_file_ = pki->dir_ + "/ca.pem";
  pki->cert_file_ = pki->dir_ + "/server.pem";
  pki->key_file_ = pki->dir_ + "/server.key";

  Key ca_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  Key server_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!ca_key || !server_key) return Error::New(OpenSSLError("EVP_EC_gen"));
  auto ca = MakeCert({.common_name = ca_name, .is_ca = true}, ca_key.get(), nullptr,
                     ca_key.get());
  if (!ca) return ca.error();
  std::string alt_names;
  for (const auto& dns : dns_names) alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ip_addresses) alt_names += (alt_names.empty() ? "IP:" : ",IP:") + ip;
  auto leaf = MakeCert({.common_name = dns_names.empty() ? "server" : dns_names[0],
                        .is_ca = false,
                        .alt_names = alt_names},
                       server_key.get(), ca->get(), ca_key.get());
  if (!leaf) return leaf.error();
  if (auto err = WritePEM(pki->ca_file_, ca->get(), nullptr)) return err;
  if (auto err = WritePEM(pki->cert_file_, leaf->get(), nullptr)) return err;
  if (auto err = WritePEM(pki->key_file_, nullptr, server_key.get())) return err;
  // The CA's key is kept next to the certificates because MakeCRL has to sign with it later.
  pki->ca_key_file_ = pki->dir_ + "/ca.key";
  if (auto err = WritePEM(pki->ca_key_file_, nullptr, ca_key.get())) return err;
  return pki;
}

// Loads the CA, its key and the server certificate from their files and returns a signed list as
// PEM text. A negative `next_update` gives a list that is already out of date: -60 seconds puts
// its next update a minute into the past.
helvox::Result<std::string> TestPKI::MakeCRL(bool revoke_server,
                                             std::chrono::seconds next_update) const {
  // Gives null for a file that cannot be opened or parsed; the check after the three reads turns
  // that into an error.
  auto read = [](const std::string& path, auto reader) {
    FILE* f = std::fopen(path.c_str(), "r");
    auto* object = f ? reader(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    return object;
  };
  Cert ca(read(ca_file_, PEM_read_X509), &X509_free);
  Cert server(read(cert_file_, PEM_read_X509), &X509_free);
  Key ca_key(read(ca_key_file_, PEM_read_PrivateKey), &EVP_PKEY_free);
  if (!ca || !server || !ca_key) return Error::New(OpenSSLError("reading the test CA"));
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), &X509_CRL_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> last(
      X509_gmtime_adj(nullptr, -3600), &ASN1_TIME_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(
      X509_gmtime_adj(nullptr, static_cast<long>(next_update.count())), &ASN1_TIME_free);
  // Versions count from zero here too, so 1 means a version 2 list.
  bool ok = crl && last && next && X509_CRL_set_version(crl.get(), 1) == 1 &&
            X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.get())) == 1 &&
            X509_CRL_set1_lastUpdate(crl.get(), last.get()) == 1 &&
            X509_CRL_set1_nextUpdate(crl.get(), next.get()) == 1;
  if (ok && revoke_server) {
    X509_REVOKED* revoked = X509_REVOKED_new();
    // X509_CRL_add0_revoked takes over the entry when it succeeds. It stands last in the chain, so
    // a false `ok` means that the entry still belongs to this function and has to be freed.
    ok = revoked != nullptr &&
         X509_REVOKED_set_serialNumber(revoked, X509_get_serialNumber(server.get())) == 1 &&
         X509_REVOKED_set_revocationDate(revoked, last.get()) == 1 &&
         X509_CRL_add0_revoked(crl.get(), revoked) == 1;
    if (!ok) X509_REVOKED_free(revoked);
  }
  // Sorting has to come before signing, as it can change the content that the signature covers.
  ok = ok && X509_CRL_sort(crl.get()) == 1 && X509_CRL_sign(crl.get(), ca_key.get(), EVP_sha256()) > 0;
  if (!ok) return Error::New(OpenSSLError("building the revocation list"));
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!out || PEM_write_bio_X509_CRL(out.get(), crl.get()) != 1) {
    return Error::New(OpenSSLError("writing the revocation list"));
  }
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied into a string before the BIO is
  // freed.
  long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

TestPKI::~TestPKI() {
  // The error code keeps remove_all from throwing out of the destructor. The files vanish with the
  // last shared owner, so whoever uses their paths must hold on to the object.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// ---- Request

std::string Request::Header(std::string_view name) const {
  // An absent field and an empty one both give ""; HasHeader tells them apart.
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return "";
}

bool Request::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualFold(h.first, name); });
}

// ---- HttpsServer

struct HttpsServer::Impl {
  // Null until Start creates it. The server's destructor runs Stop first, so the worker threads
  // are joined before the context is freed.
  SSL_CTX* ctx = nullptr;
  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

HttpsServer::HttpsServer() : HttpsServer(Options{}) {}

// pki_ is taken from options_, because the parameter has been moved from by then; options_ must
// therefore stay declared ahead of pki_.
HttpsServer::HttpsServer(Options options)
    : options_(std::move(options)), pki_(options_.pki), impl_(std::make_unique<Impl>()) {
  default_handler_ = [](const Request&) {
    return Reply{.status = 404, .body = "404 page not found\n", .content_type = "text/plain"};
  };
}

HttpsServer::~HttpsServer() { Stop(); }

// Only meaningful after Start, which reads the port back from the socket.
std::string HttpsServer::url() const {
  return "https://" + options_.host + ":" + std::to_string(port_);
}

// May be called once per object. When it fails after opening the socket, the descriptor stays in
// listen_fd_ and Stop closes it.
Error HttpsServer::Start() {
  if (!pki_) {
    auto pki = TestPKI::Create();
    if (!pki) return pki.error();
    pki_ = *pki;
  }
  // A new context makes its own ticket keys and has an empty session cache, so sessions from an
  // earlier server do not resume here even with the same certificates.
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (impl_->ctx == nullptr) return Error::New(OpenSSLError("SSL_CTX_new"));
  if (SSL_CTX_use_certificate_chain_file(impl_->ctx, pki_->cert_file().c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ctx, pki_->key_file().c_str(), SSL_FILETYPE_PEM) != 1) {
    return Error::New(OpenSSLError("loading the server certificate"));
  }
  // Resumption as a typical server offers it: TLS 1.3 tickets, TLS 1.2
  // tickets or session IDs from the server's cache.
  SSL_CTX_set_session_id_context(impl_->ctx, reinterpret_cast<const unsigned char*>("tarsel"), 6);
  if (options_.max_tls_version != 0) {
    SSL_CTX_set_max_proto_version(impl_->ctx, options_.max_tls_version);
  }
  // Without self-contained tickets, resumption rests on the sessions that this context keeps in
  // its own cache.
  if (!options_.tickets) SSL_CTX_set_options(impl_->ctx, SSL_OP_NO_TICKET);

  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return Error::New("socket failed");
  int one = 1;
  // Lets a new server take a port whose earlier connections are still in TIME_WAIT, as RunFleet
  // needs when its service returns on the same port.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  if (inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr) != 1) {
    return Errorf("bad listen address %s", options_.host);
  }
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0) {
    return Errorf("can't listen on %s:%d", options_.host, static_cast<int>(options_.port));
  }
  socklen_t len = sizeof addr;
  // With port 0 the kernel has chosen a free one; this finds out which.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last because the threads read impl_->ctx and listen_fd_ without taking the lock.
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return Error();
}

void HttpsServer::Stop() {
  {
    // AcceptLoop takes the same lock before it registers a connection. Either the socket is
    // already in open_fds_ and is shut down here, or the loop sees stopping_ and closes it itself.
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // On Linux this makes a blocked accept4 return. The descriptor is closed only after the
    // threads are joined, so its number cannot be reused while the acceptor still uses it.
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
    // Wakes workers blocked in a read or a write; each of them still closes its own socket.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  // Wakes the workers that sit in Pause or in a hanging reply.
  changed_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    // The acceptor has ended, so no worker can be added any more. They are joined without the lock
    // because Serve takes it at its end; holding it would block both sides for good.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

void HttpsServer::AcceptLoop() {
  BlockSigpipe();
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    if (stopping_) {
      if (fd >= 0) close(fd);
      return;
    }
    if (fd < 0) continue;
    ++connections_;
    open_fds_.insert(fd);
    // Join the workers that have finished, then start one for this connection.
    auto finished = std::partition(workers_.begin(), workers_.end(),
                                   [](const Worker& w) { return !w.done->load(); });
    // Joining under the lock does not block on it: `done` is set only after Serve has returned and
    // released mu_.
    for (auto it = finished; it != workers_.end(); ++it) it->thread.join();
    workers_.erase(finished, workers_.end());
    // Shared between the thread and its list entry, since entries move about in the vector while
    // the thread runs.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Numbers begin at 1, as the counter has already been raised for this connection.
    size_t connection = connections_.load();
    workers_.push_back(Worker{std::thread([this, fd, done, connection] {
                                Serve(fd, connection);
                                done->store(true);
                              }),
                              done});
  }
}

bool HttpsServer::Pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  // Waiting on the condition instead of sleeping lets Stop cut a long delay short. False tells the
  // caller to give up its reply.
  changed_.wait_for(lock, delay, [&] { return stopping_; });
  return !stopping_;
}

Reply HttpsServer::Dispatch(const Request& request) {
  // The handler is copied under the lock and called outside it, so it may itself use methods that
  // take mu_, and a slow one does not hold up other connections.
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Recorded before the handler runs, so WaitForRequests can return while the client is still
    // waiting for its answer.
    requests_.push_back(request);
    auto it = handlers_.find(request.path);
    handler = it != handlers_.end() ? it->second : default_handler_;
  }
  changed_.notify_all();
  return handler(request);
}

// True means that Serve should go on to read a request; false means that the connection is to be
// closed. With neither option set it returns at once and the waiting happens in the read.
bool HttpsServer::AwaitRequest(int fd, SSL* ssl, std::chrono::steady_clock::time_point idle_since,
                               std::chrono::steady_clock::time_point handshaken) {
  using namespace std::chrono;
  if (options_.idle_close.count() == 0 && options_.drop_late_requests.count() == 0) return true;
  // Bytes already decrypted inside OpenSSL do not show up in poll, which would then wait for data
  // that has long arrived.
  if (SSL_pending(ssl) > 0) return true;
  // -1 waits without a limit, for the case where only drop_late_requests is set.
  int timeout = -1;
  if (options_.idle_close.count() > 0) {
    // With a limit of 500 ms and 120 ms already gone, 380 ms are left; a limit that has passed
    // gives 0, so poll only looks once.
    auto left = duration_cast<milliseconds>(idle_since + options_.idle_close - steady_clock::now());
    timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
  }
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (poll(&p, 1, timeout) <= 0) {  // the idle limit: close as a server does
    // The optional text is sent without having been asked for, then the client gets up to
    // idle_answer_linger to react before the close.
    if (!options_.idle_answer.empty() && WriteAll(ssl, options_.idle_answer)) {
      poll(&p, 1, static_cast<int>(options_.idle_answer_linger.count()));
    }
    SSL_shutdown(ssl);
    shutdown(fd, SHUT_WR);
    return false;
  }
  // Counts from the handshake and not from the last reply: with 300 ms, a request at 200 ms is
  // served and the next one at 400 ms on the same connection is dropped.
  if (options_.drop_late_requests.count() > 0 &&
      steady_clock::now() - handshaken >= options_.drop_late_requests) {
    return false;  // closed with the request unread
  }
  return true;
}

std::vector<HttpsServer::Handshake> HttpsServer::Handshakes() const {
  std::lock_guard lock(mu_);
  return handshakes_;
}

// Runs on the connection's own thread and owns `fd` to the end, through every way out of the loop.
void HttpsServer::Serve(int fd, size_t connection) {
  SSL* ssl = SSL_new(impl_->ctx);
  const auto accepted = std::chrono::steady_clock::now();
  const bool accepted_ok = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
  {
    std::lock_guard lock(mu_);
    // Failed handshakes are recorded too, with their result. The entry is made before any request
    // is read, so a recorded request has its handshake in the list already, unless the caller's
    // copy is older.
    handshakes_.push_back({accepted, std::chrono::steady_clock::now(), accepted_ok,
                           accepted_ok && SSL_session_reused(ssl) == 1});
  }
  if (accepted_ok) {
    const auto handshaken = std::chrono::steady_clock::now();
    // Starts at the handshake and moves on after each reply, so the idle limit covers only the
    // time spent waiting for the client.
    auto idle_since = handshaken;
    bool more = true;
    bool reset = false;
    while (more && AwaitRequest(fd, ssl, idle_since, handshaken)) {
      Request request;
      request.resumed = SSL_session_reused(ssl) == 1;
      request.connection = connection;
      request.handshaken = handshaken;
      request.handshake_began = accepted;
      if (!ReadRequest(ssl, &request)) break;
      Reply reply = Dispatch(request);
      reset = reply.reset;
      // The connection ends unless a case says otherwise. The breaks below leave only the switch,
      // so an answer that was cut short or could not be written ends the loop here.
      more = false;
      switch (reply.kind) {
        case Reply::Kind::Answer:
          if (!Pause(reply.delay)) break;
          if (!WriteAll(ssl, FormatReply(reply, options_.keep_alive))) break;
          more = options_.keep_alive;
          if (!more) SSL_shutdown(ssl);
          break;
        case Reply::Kind::Hang: {
          std::unique_lock lock(mu_);
          // Holds the connection open without an answer until Stop; a client that gives up earlier
          // does not end this wait.
          changed_.wait(lock, [&] { return stopping_; });
          break;
        }
        case Reply::Kind::Close: Pause(reply.delay); break;
        case Reply::Kind::Stream: Stream(ssl, reply); break;
      }
      idle_since = std::chrono::steady_clock::now();
    }
    if (reset) {
      // Lingering for zero seconds makes close send a reset instead of an orderly end, so the
      // client sees an aborted connection.
      linger now{.l_onoff = 1, .l_linger = 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
  }
  ERR_clear_error();
  if (ssl != nullptr) SSL_free(ssl);
  // Removing and closing under one lock keeps Stop from shutting down a number that has been
  // closed and given to another socket.
  std::lock_guard lock(mu_);
  open_fds_.erase(fd);
  close(fd);
}

void HttpsServer::Stream(SSL* ssl, const Reply& reply) {
  // The body goes out as it is, without FormatReply, so it must carry its own status line and
  // header fields. An empty `repeat` ends here; in the loop below it would make no progress.
  if (!WriteAll(ssl, reply.body) || reply.repeat.empty()) return;
  streamed_ += reply.body.size();
  // Whole blocks are sent, so the total can pass the limit by less than one block: a body of 100
  // bytes, blocks of 50 and a limit of 220 send three blocks, 250 bytes in all.
  for (size_t sent = reply.body.size(); sent < reply.stream_limit; sent += reply.repeat.size()) {
    {
      std::lock_guard lock(mu_);
      // Looked at before each block, so an endless stream does not hold up Stop.
      if (stopping_) return;
    }
    if (!WriteAll(ssl, reply.repeat)) return;
    streamed_ += reply.repeat.size();
  }
}

void HttpsServer::SetReply(const std::string& path, Reply reply) {
  // The handler keeps its own copy of the reply and gives it to each request. `path` is matched
  // whole and without the query.
  SetHandler(path, [reply](const Request&) { return reply; });
}

void HttpsServer::SetHandler(const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  // Replaces an earlier handler for the path; a request already dispatched finishes with the copy
  // it took.
  handlers_[path] = std::move(handler);
}

void HttpsServer::SetDefaultReply(Reply reply) {
  std::lock_guard lock(mu_);
  default_handler_ = [reply](const Request&) { return reply; };
}

std::vector<Request> HttpsServer::Requests() const {
  // Returns a copy, which later requests do not change.
  std::lock_guard lock(mu_);
  return requests_;
}

size_t HttpsServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void HttpsServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

bool HttpsServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts what has been recorded since the last ClearRequests, so it returns true at once when
  // enough requests are already there.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

}  // namespace tarsel::testsupport
