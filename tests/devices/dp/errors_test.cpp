/*
 * Pins down the text and type of the vendor error codes, and the loading of the two vendor
 * libraries with the functions looked up in them. The DPerror tests need no library: they build
 * codes directly and read them back through Message(), Name() and As<>(). The LoaderTest cases run
 * in the fixture's scratch directory, because Open() looks in lib/ of the current directory, and
 * go from failing lookups to two complete function tables.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "helvox/pkg/biometrics/extractor/dp/api.hpp"
#include "helvox/pkg/biometrics/extractor/dp/dperror.hpp"
#include "helvox/pkg/devices/scanners/dp/api.hpp"
#include "helvox/pkg/devices/scanners/dp/dperror.hpp"
#include "helvox/pkg/sdk/library.hpp"
#include "tests/devices/dp/sim_fixture.hpp"

namespace helvox {
namespace {

using DeviceError = devices::scanners::dp::DPerror;
using ExtractionError = biometrics::extractor::dp::DPerror;

struct CodeCase {
  int32_t code;
  std::string device_text;      // as the device library's DPerror
  std::string extraction_text;  // as the extraction library's DPerror
};

// The two tables overlap only in part, so a number can be known to one type and not to the other:
// 96075797 has a device text but reads "96075797: Unknown Error" as an extraction error, and
// 96075877 is the reverse. The number stands in front of the text either way.
TEST(DPerror, TextOfBothTables) {
  const CodeCase cases[] = {
      {0, "0: API call succeeded.", "0: API call succeeded."},
      {96075797, "96075797: reader handle is not valid.", "96075797: Unknown Error"},
      {96075806,
       "96075806: the API call cannot be completed because another call is in progress.",
       "96075806: Unknown Error"},
      {96075789,
       "96075789: the memory allocated by the application is not big enough for the data which "
       "is expected.",
       "96075789: the memory allocated by the application is not big enough for the data which "
       "is expected."},
      {96075877, "96075877: Unknown Error", "96075877: FID is invalid."},
      {96076080, "96076080: Unknown Error",
       "96076080: unable to create enrollment FMD with the collected set of FMDs."},
      {12345, "12345: Unknown Error", "12345: Unknown Error"},
      {-1, "-1: Unknown Error", "-1: Unknown Error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceError::New(c.code).Message(), c.device_text) << c.code;
    EXPECT_EQ(ExtractionError::New(c.code).Message(), c.extraction_text) << c.code;
  }
}

// Name() leaves out the number that Message() puts in front. For a code without a table entry,
// such as 12345, it falls back to the decimal number.
TEST(DPerror, ShortNameIsTheMessageOrTheCode) {
  EXPECT_EQ(DeviceError(96075797).Name(), "reader handle is not valid.");
  EXPECT_EQ(DeviceError(12345).Name(), "12345");
  EXPECT_FALSE(DeviceError(12345).Known());
  EXPECT_EQ(ExtractionError(96076078).Name(), "enrollment operation has not begun.");
}

TEST(DPerror, CodeIsFoundAnywhereInAWrapChain) {
  Error err = Errorf("outer: %w", Errorf("cannot open device: %w", DeviceError::New(96075807)));
  EXPECT_EQ(err.Message(),
            "outer: cannot open device: 96075807: the reader is not working properly.");
  // As<> follows the %w links through both outer texts and hands back the DPerror, so a caller can
  // test the number instead of parsing the message.
  auto code = As<DeviceError>(err);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->Code(), 96075807);
  // Another family's type, or a chain without a code, finds nothing.
  EXPECT_FALSE(As<ExtractionError>(err).has_value());
  EXPECT_FALSE(As<DeviceError>(Errorf("x: %w", Error::New("plain"))).has_value());
  EXPECT_FALSE(As<DeviceError>(Error()).has_value());
  // The nearest carrier wins.
  Error two = Errorf("a: %w", Errorf("b %d: %w", 1, DeviceError::New(5)));
  // The 1 went into the text through %d; the code found is the wrapped 5.
  EXPECT_EQ(As<DeviceError>(two)->Code(), 5);
}

class LoaderTest : public tarsel::testsupport::SimSdkTest {};

TEST_F(LoaderTest, MissingLibraryCarriesTheLoaderMessage) {
  auto lib = sdk::Library::Open("libtarsel-absent.so.9");
  ASSERT_FALSE(lib.ok());
  const std::string& text = lib.error().Message();
  // Searching backwards from position 0 can match at the start alone, so this is a starts-with
  // test.
  EXPECT_EQ(text.rfind("cannot load libtarsel-absent.so.9: ", 0), 0u) << text;
  // The rest is the dynamic loader's own wording, so a part of it is searched for instead of
  // comparing the whole text.
  EXPECT_NE(text.find("libtarsel-absent.so.9: cannot open shared object file"), std::string::npos)
      << text;
}

TEST_F(LoaderTest, TheCopyInLibOfTheWorkingDirectoryComesFirst) {
  auto lib = sdk::Library::Open("libdpfpdd.so.3");
  ASSERT_TRUE(lib.ok()) << lib.error().Message();
  EXPECT_EQ((*lib)->Path(), (std::filesystem::path(WorkDir()) / "lib/libdpfpdd.so.3").string());

  // A broken file there is reported, not passed over for another copy.
  tarsel::testsupport::ScratchDir other;
  other.Write("lib/libdpfpdd.so.3", "not a library");
  std::filesystem::current_path(other.path());
  auto broken = sdk::Library::Open("libdpfpdd.so.3");
  // The directory is switched back before the assertions, since a failing ASSERT_ leaves the test
  // at once.
  std::filesystem::current_path(WorkDir());
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().Message().find(other.Path("lib/libdpfpdd.so.3")), std::string::npos)
      << broken.error().Message();
}

TEST_F(LoaderTest, MissingSymbolNamesItAndTheLibrary) {
  auto lib = sdk::Library::Open("libdpfpdd.so.3");
  ASSERT_TRUE(lib.ok());
  auto symbol = (*lib)->Symbol("dpfpdd_absent");
  ASSERT_FALSE(symbol.ok());
  // The message names the library as it was asked for, not by the full path that Path() returns.
  EXPECT_EQ(symbol.error().Message().rfind("cannot resolve dpfpdd_absent in libdpfpdd.so.3: ", 0),
            0u)
      << symbol.error().Message();

  int (*fn)() = nullptr;
  sdk::Symbols s(**lib);
  s.Bind("dpfpdd_absent", fn);
  s.Bind("dpfpdd_init", fn);  // not tried after the first failure
  EXPECT_TRUE(s.error());
  // Binding dpfpdd_init would have set fn, so a null pointer shows that no lookup follows the
  // first error.
  EXPECT_EQ(fn, nullptr);
}

TEST_F(LoaderTest, BothTablesResolveCompletely) {
  auto dp = devices::scanners::dp::LoadApi();
  ASSERT_TRUE(dp.ok()) << dp.error().Message();
  const auto& d = **dp;
  // The entries have different function types; the cast to const void* gives the braced list one
  // element type.
  for (const void* f : {(const void*)d.init, (const void*)d.exit, (const void*)d.version,
                        (const void*)d.query_devices, (const void*)d.open, (const void*)d.close,
                        (const void*)d.get_device_capabilities, (const void*)d.capture,
                        (const void*)d.cancel, (const void*)d.reset}) {
    EXPECT_NE(f, nullptr);
  }
  auto fj = biometrics::extractor::dp::LoadApi();
  ASSERT_TRUE(fj.ok()) << fj.error().Message();
  const auto& x = **fj;
  for (const void* f : {(const void*)x.create_fmd_from_raw, (const void*)x.create_fmd_from_fid,
                        (const void*)x.start_enrollment, (const void*)x.add_to_enrollment,
                        (const void*)x.create_enrollment_fmd, (const void*)x.finish_enrollment}) {
    EXPECT_NE(f, nullptr);
  }
}

}  // namespace
}  // namespace helvox
