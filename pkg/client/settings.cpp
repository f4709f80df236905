#include "pkg/client/settings.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sched.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "helvox/pkg/core/json_text.hpp"

namespace tarsel::client {
namespace {

using helvox::Error;
using helvox::Errorf;

struct Store {
  std::mutex mu;
  std::shared_ptr<const ActiveSettings> current = std::make_shared<const ActiveSettings>();
};

Store& TheStore() {
  static Store* store = new Store();
  return *store;
}

// The text of one part of a parsed URL; empty when it has none.
std::string UrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return "";
  std::string out(text);
  curl_free(text);
  return out;
}

// An https URL with a host and neither query nor fragment (the request paths
// are appended to it).
Error CheckURL(const std::string& url) {
  if (url.empty()) return Error();
  auto refuse = [&](std::string_view why) {
    return Errorf("events.url %s: %s", helvox::QuoteJSON(url), std::string(why));
  };
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return Error::New("out of memory");
  if (CURLUcode code =
          curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK) {
    return refuse(std::string("must be an https URL: ") + curl_url_strerror(code));
  }
  if (UrlPart(parsed.get(), CURLUPART_SCHEME) != "https") return refuse("must be an https URL");
  if (UrlPart(parsed.get(), CURLUPART_HOST).empty()) return refuse("has no host");
  if (!UrlPart(parsed.get(), CURLUPART_QUERY).empty() ||
      !UrlPart(parsed.get(), CURLUPART_FRAGMENT).empty()) {
    return refuse("must not have a query or fragment");
  }
  return Error();
}

helvox::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("can't open %s", helvox::QuoteJSON(path));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Errorf("can't read %s", helvox::QuoteJSON(path));
  return text.str();
}

// The system trust store that libcurl uses by default, as PEM text; empty
// when it has none or it cannot be read (the CA path, if any, still applies).
std::string SystemBundle() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->cainfo == nullptr) return "";
  auto text = ReadFile(info->cainfo);
  return text ? *text : "";
}

// The certificates (and revocation lists) of PEM `text` added to `store`;
// how many certificates there were.
int AddPEM(X509_STORE* store, const std::string& text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (!in) return 0;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr);
  if (infos == nullptr) return 0;
  int certificates = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++certificates;
    if (info->crl) X509_STORE_add_crl(store, info->crl);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return certificates;
}

using X509Store = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// The system store as libcurl would load it (bundle file and CA folder) plus
// the certificates of `ca_pem`.
X509Store BuildTrustStore(const std::string& ca_pem) {
  X509Store store(X509_STORE_new(), &X509_STORE_free);
  if (!store) return store;
  AddPEM(store.get(), ca_pem);
  AddPEM(store.get(), SystemBundle());
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info != nullptr && info->capath != nullptr) {
    // Looked up by subject hash when needed, not read now.
    X509_STORE_load_locations(store.get(), nullptr, info->capath);
  }
  return store;
}

// The CA file's text, refused when it holds no certificate.
helvox::Result<std::string> ReadCAFile(const std::string& ca_file) {
  auto text = ReadFile(ca_file);
  if (!text) return Errorf("events.ca_file: %w", text.error());
  X509Store probe(X509_STORE_new(), &X509_STORE_free);
  if (!probe || AddPEM(probe.get(), *text) == 0) {
    return Errorf("events.ca_file: %s holds no PEM certificate", helvox::QuoteJSON(ca_file));
  }
  return text;
}

std::atomic<uint64_t> g_generation{0};

}  // namespace

Error Configure(const Settings& s) {
  if (auto err = CheckURL(s.events_url)) return err;
  auto active = std::make_shared<ActiveSettings>();
  active->events_url = s.events_url;
  while (!active->events_url.empty() && active->events_url.back() == '/') {
    active->events_url.pop_back();
  }
  active->ca_file = s.ca_file;
  active->timeouts = s.timeouts;
  if (!s.ca_file.empty()) {
    auto pem = ReadCAFile(s.ca_file);
    if (!pem) return pem.error();
    active->ca_pem = std::move(*pem);
  }
  active->generation = ++g_generation;
  std::lock_guard lock(TheStore().mu);
  TheStore().current = std::move(active);
  return Error();
}

void* ThreadTrustStore(const ActiveSettings& s) {
  thread_local uint64_t built_for = 0;
  thread_local X509Store store(nullptr, &X509_STORE_free);
  if (built_for != s.generation) {
    store = BuildTrustStore(s.ca_pem);
    built_for = s.generation;
  }
  return store.get();
}

std::shared_ptr<const ActiveSettings> CurrentSettings() {
  std::lock_guard lock(TheStore().mu);
  return TheStore().current;
}

int ConnectionLimit() {
  static const int limit = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
    return 4 * (cpus > 0 ? cpus : 1);
  }();
  return limit;
}

}  // namespace tarsel::client
