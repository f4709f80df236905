/*
 * Checks the configuration profiles built into the program: which files the tree holds, how they
 * begin, and the values they set. Each profile test goes through ExpectValues, which has Profile
 * find and parse the folder's app.toml, looks up each dotted key, and compares the text from
 * Render with the expected text. Comparing text lets one table of string pairs cover strings,
 * lists, integers, booleans and missing keys. The tests share no mutable state and parse afresh,
 * so their order doesn't matter.
 */
#include "pkg/config/builtin.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/config/toml_tree.hpp"

namespace tarsel::config {
namespace {

// Paths must match exactly, folder included, as in "default/conf/app.toml". The result points at
// the tree's own element, so it is usable only as long as that element lives; nullptr means no
// such path.
const BuiltinFile* Find(std::string_view path) {
  for (const auto& f : BuiltinTree()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

toml::table Profile(std::string_view folder) {
  const BuiltinFile* f = Find(std::string(folder) + "/conf/app.toml");
  if (f == nullptr) {
    // ADD_FAILURE is used because gtest's fatal assertions need a function returning void. The
    // test is marked failed here and goes on with an empty table, in which every key is missing.
    ADD_FAILURE() << "no profile " << folder;
    return {};
  }
  auto t = ParseTOML(f->content, f->path);
  if (!t) ADD_FAILURE() << t.error().Message();
  return t ? *t : toml::table{};
}

// A value as text: strings bare, lists as [a,b], everything else as TOML writes it.
std::string Render(const toml::node* n) {
  // A missing key gets its own text, so it differs from a key set to an empty string, such as
  // log.console.level in the default profile.
  if (n == nullptr) return "<absent>";
  if (n->is_string()) return n->as_string()->get();
  if (n->is_array()) {
    std::string out = "[";
    // The size exceeds 1 once something follows the opening bracket, which is when a comma is due:
    // a list of "a" and "b" gives [a,b], and a list holding just "file" gives [file].
    for (const auto& item : *n->as_array()) out += (out.size() > 1 ? "," : "") + Render(&item);
    return out + "]";
  }
  if (n->is_integer()) return std::to_string(n->as_integer()->get());
  if (n->is_boolean()) return n->as_boolean()->get() ? "true" : "false";
  // Other kinds, such as tables and floats, yield their type name in angle brackets instead of
  // their value, so a test can't tell two floats apart this way.
  return "<" + std::string(TypeName(*n)) + ">";
}

// `value` is the text Render produces, so the TOML type isn't checked: the integer 50 and the
// string "50" both match "50".
struct Expect {
  const char* key;
  const char* value;
};

void ExpectValues(std::string_view folder, std::initializer_list<Expect> values) {
  toml::table t = Profile(folder);
  // Only the listed keys are compared, so an extra key in a profile goes unnoticed unless it is
  // listed as "<absent>". A mismatch prints its key and the loop carries on, showing all
  // differences in one run.
  for (const auto& v : values) EXPECT_EQ(Render(FindPath(t, v.key)), v.value) << v.key;
}

TEST(BuiltinTree, HoldsTheThreeProfilesAndNothingElse) {
  std::vector<std::string> paths;
  for (const auto& f : BuiltinTree()) paths.emplace_back(f.path);
  // Comparing whole vectors also fixes the order, so a new, removed or reordered profile fails
  // here.
  EXPECT_EQ(paths, (std::vector<std::string>{"default/conf/app.toml", "korvel/conf/app.toml",
                                             "pendrix/conf/app.toml"}));
  for (const auto& f : BuiltinTree()) {
    EXPECT_TRUE(
        f.content.starts_with("# !!! NEVER EVER MODIFY THIS FILE !!!\n"
                              "# !!! PLEASE MAKE CHANGES ON CORRESPONDING CUSTOM CONFIG "
                              "FILE !!!\n"))
        << f.path;
    // No profile may carry a PEM block, such as a key or certificate.
    EXPECT_EQ(f.content.find("-----BEGIN"), std::string_view::npos) << f.path;
  }
}

// The folder named by Config has to exist in the tree, and it must be a vendor's profile, not the
// default one.
TEST(BuiltinTree, ThisBuildsProfileIsInTheTree) {
  EXPECT_NE(Find(std::string(Config) + "/conf/app.toml"), nullptr) << Config;
  EXPECT_NE(Config, "default");
}

// This profile sets the log, cron and api values but must have no path or vendor table; the two
// vendor profiles set those.
TEST(BuiltinTree, DefaultProfile) {
  ExpectValues("default", {
                              {"log.mode", "[file]"},
                              {"log.level", "Error"},
                              {"log.console.level", ""},
                              {"log.file.level", ""},
                              {"log.file.file_name", "error.log"},
                              {"log.file.max_size", "10485760"},
                              {"log.file.max_backups", "365"},
                              {"log.file.compress", "true"},
                              {"cron.ENABLED", "true"},
                              {"cron.RUN_AT_START", "false"},
                              {"cron.services_health_check.SCHEDULE", "@every 1m"},
                              {"cron.services_health_check.TIMEOUT", "60s"},
                              {"api.MAX_RESPONSE_ITEMS", "50"},
                              {"path", "<absent>"},
                              {"vendor", "<absent>"},
                          });
}

// Unlike the default profile, this one logs at Trace. On Windows the certificate and key share one
// folder, while on Linux they are separate.
TEST(BuiltinTree, PendrixProfile) {
  ExpectValues("pendrix", {
                              {"vendor.vendor", "Pendrix"},
                              {"vendor.vendorMainFolder", "Orbin"},
                              {"vendor.vendorInstallDir", "oxa"},
                              {"vendor.productName", "oxa"},
                              {"vendor.productDisplayName", "Orbin - oxa"},
                              {"vendor.productDescription", "Integrated controller for Pendrix"},
                              {"path.linux.config", "/etc/Orbin/oxa"},
                              {"path.linux.sslCert", "/etc/ssl/certs"},
                              {"path.linux.sslKey", "/etc/ssl/private"},
                              {"path.linux.log", "/var/log/Orbin/oxa"},
                              {"path.linux.data", "/var/lib/Orbin/oxa"},
                              {"path.windows.config", "c:/ProgramData/Orbin/oxa/config"},
                              {"path.windows.sslCert", "c:/ProgramData/Orbin/oxa/ssl"},
                              {"path.windows.sslKey", "c:/ProgramData/Orbin/oxa/ssl"},
                              {"path.windows.log", "c:/ProgramData/Orbin/oxa/log"},
                              {"path.windows.data", "c:/ProgramData/Orbin/oxa/data"},
                              {"log.mode", "[file]"},
                              {"log.level", "Trace"},
                          });
  toml::table t = Profile("pendrix");
  // Checks just the scheme, so the link can change freely. A missing key also fails, as "<absent>"
  // lacks the prefix.
  EXPECT_TRUE(Render(FindPath(t, "vendor.productLink")).starts_with("https://"));
}

// Here the whole log table must be absent, so adding any log key to this profile breaks the test.
// The vendor folder is lower case in the Linux paths and capitalised in the Windows ones.
TEST(BuiltinTree, KorvelProfile) {
  ExpectValues("korvel", {
                             {"vendor.vendor", "Korvel"},
                             {"vendor.vendorMainFolder", "Korvel"},
                             {"vendor.vendorInstallDir", "Tarsel"},
                             {"vendor.productName", "Tarsel"},
                             {"vendor.productDisplayName", "Korvel - Tarsel"},
                             {"path.linux.config", "/etc/korvel/Tarsel"},
                             {"path.linux.sslCert", "/etc/ssl/certs"},
                             {"path.linux.sslKey", "/etc/ssl/private"},
                             {"path.linux.log", "/var/log/korvel/Tarsel"},
                             {"path.linux.data", "/var/lib/korvel/Tarsel"},
                             {"path.windows.config", "c:/ProgramData/Korvel/Tarsel/config"},
                             {"path.windows.sslCert", "c:/ProgramData/Korvel/Tarsel/ssl"},
                             {"path.windows.sslKey", "c:/ProgramData/Korvel/Tarsel/ssl"},
                             {"path.windows.log", "c:/ProgramData/Korvel/Tarsel/log"},
                             {"path.windows.data", "c:/ProgramData/Korvel/Tarsel/data"},
                             {"log", "<absent>"},
                         });
}

}  // namespace
}  // namespace tarsel::config
