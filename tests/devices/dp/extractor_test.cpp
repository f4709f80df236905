/*
 * Drives the fingerprint extractor against the simulated library and checks three things side by
 * side: the returned value or error text, the vendor calls in FjCalls(), and the session state
 * from EnrollState(). Extract() turns an image into credentials holding one template; EnrollAdd()
 * feeds such templates to an enrollment opened by EnrollStart(), EnrollCreate() builds the result
 * and EnrollStop() closes it. That order matters, and several tests break it on purpose. The
 * library state is shared by the whole process and reset before a test, while the session state
 * lives in the extractor object.
 */
#include <gtest/gtest.h>

#include "helvox/pkg/biometrics/extractor/dp/dp.hpp"
#include "helvox/pkg/images/images.hpp"
#include "tests/devices/dp/sim_fixture.hpp"
#include "tests/support/log_recorder.hpp"

namespace helvox::biometrics::extractor::dp {
namespace {

using tarsel::testsupport::ScopedLogRecorder;
using Calls = std::vector<std::string>;

// A raw 8-bit image of w x h pixels whose bytes depend on `seed`.
model::Image Raw(uint32_t w, uint32_t h, int seed = 0) {
  model::Image image;
  image.format = model::IMAGE_FORMAT_RAW;
  // The pattern repeats after 251 pixels: with seed 0, pixel 36 gives 252 % 251 = 1. Another small
  // seed shifts each byte, so the images of two seeds differ and their templates can be told
  // apart.
  for (uint32_t i = 0; i < w * h; ++i) image.data.push_back(static_cast<char>((i * 7 + seed) % 251));
  image.size = w * h;
  image.width = w;
  image.height = h;
  image.res = 508;
  image.bpp = 8;
  return image;
}

class ExtractorTest : public tarsel::testsupport::SimSdkTest {
 protected:
  // A failed extraction is reported here and yields "", because the ASSERT_ macros cannot be used
  // in a function that returns a value.
  std::string TemplateOf(const Result<model::Credentials>& c) {
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok() || c->fingerprints.size() != 1) return "";
    return c->fingerprints[0]->template_;
  }
  model::Credentials WithTemplate(const std::string& fmd) {
    model::Credentials c;
    c.fingerprints.emplace_back(model::Fingerprint{.template_ = fmd});
    return c;
  }
  model::Data OneImage(int seed) {
    model::Data d;
    d.fingerprints.emplace_back(model::DataDetail{.image = {Raw(4, 4, seed)}, .quality = {seed}});
    return d;
  }
  // GoogleTest builds a new fixture object for each test, so the session starts out as
  // SCAN_STATUS_INVALID every time.
  DPExtractor ex_;
};

TEST_F(ExtractorTest, RawImageTakesTheRawPath) {
  ScopedLogRecorder log(log::Level::Debug);
  auto credentials = ex_.Extract(Raw(40, 30));
  ASSERT_TRUE(credentials.ok()) << credentials.error().Message();
  ASSERT_EQ(credentials->fingerprints.size(), 1u);
  const model::Fingerprint& f = *credentials->fingerprints[0];
  EXPECT_EQ(f.algorithm, model::ALGORITHM_ISO_19794_2);
  EXPECT_EQ(f.finger, model::FINGER_UNKNOWN);
  EXPECT_FALSE(f.duress);
  // The length is passed explicitly because the header contains a NUL, at which a plain C string
  // would end.
  EXPECT_EQ(f.template_.substr(0, 4), std::string("FMR\0", 4));
  EXPECT_TRUE(credentials->tags.empty() && credentials->passwords.empty());
  // Compared before the further Extract() calls below, which would add lines to the log. The size
  // is 40 * 30 = 1200 bytes at 8 bits a pixel, and dpi is the image's own res of 508.
  EXPECT_EQ(FjCalls(), (Calls{"dpfj_create_fmd_from_raw size=1200 width=40 height=30 dpi=508 "
                              "pos=0 cbeff=0x00000101 fmd=0x01010001 buffer=1562"}));
  std::vector<std::string> messages;
  for (const auto& e : log->Entries()) messages.push_back(e.message);
  EXPECT_EQ(messages, (Calls{"DP extract", "ImageFormat_IMAGE_FORMAT_RAW"}));

  // The same image gives the same template, another image another one.
  EXPECT_EQ(TemplateOf(ex_.Extract(Raw(40, 30))), f.template_);
  EXPECT_NE(TemplateOf(ex_.Extract(Raw(40, 30, 1))), f.template_);
}

TEST_F(ExtractorTest, PngIsConvertedToRawFirst) {
  auto png = images::Convert(Raw(40, 30), model::IMAGE_FORMAT_PNG);
  ASSERT_TRUE(png.ok());
  auto credentials = ex_.Extract(**png);
  ASSERT_TRUE(credentials.ok()) << credentials.error().Message();
  // The resolution does not survive the way through PNG: the source has 508, the converted image
  // reaches the library with 500. The templates still agree, so the simulated template does not
  // depend on dpi.
  EXPECT_EQ(FjCalls(), (Calls{"dpfj_create_fmd_from_raw size=1200 width=40 height=30 dpi=500 "
                              "pos=0 cbeff=0x00000101 fmd=0x01010001 buffer=1562"}));
  EXPECT_EQ(TemplateOf(credentials), TemplateOf(ex_.Extract(Raw(40, 30))));
}

TEST_F(ExtractorTest, IsoImageRecordTakesTheFidPath) {
  ScopedLogRecorder log(log::Level::Debug);
  // The record has 15 bytes with the NUL counted, but size says 12. The call below logs size=12,
  // so the library gets the image's size field and not the length of the data.
  model::Image fid{.format = model::IMAGE_FORMAT_ISO_19794_4,
                   .data = std::string("FIR\0 010 record", 15),
                   .size = 12};
  auto credentials = ex_.Extract(fid);
  ASSERT_TRUE(credentials.ok()) << credentials.error().Message();
  EXPECT_EQ(FjCalls(), (Calls{"dpfj_create_fmd_from_fid fid=0x01010007 size=12 fmd=0x01010001 "
                              "buffer=1562"}));
  EXPECT_EQ(log->Entries().at(1).message, "ImageFormat_FINGER_ISO_19794_4");
}

// Each image breaks a rule that is checked before the library is called. Raw(4, 4) holds 16 bytes:
// a size of 17 claims too much, and a height of 5 needs 4 * 5 = 20 bytes. The emptied image still
// has size 16 yet is reported as having no data, so emptiness is tested before the size.
TEST_F(ExtractorTest, ImagesRefusedBeforeTheSdk) {
  model::Image ansi{.format = model::IMAGE_FORMAT_ANSI_381, .data = "x", .size = 1};
  model::Image empty_raw = Raw(4, 4);
  empty_raw.data.clear();
  model::Image long_size = Raw(4, 4);
  long_size.size = 17;
  model::Image short_pixels = Raw(4, 4);
  short_pixels.height = 5;
  short_pixels.size = 16;
  model::Image empty_fid{.format = model::IMAGE_FORMAT_ISO_19794_4, .size = 0};
  model::Image long_fid{.format = model::IMAGE_FORMAT_ISO_19794_4, .data = "abc", .size = 4};
  const std::pair<model::Image, std::string> cases[] = {
      {ansi, "could not convert image to raw: image format not suported"},
      {empty_raw, "cannot make template: image has no data"},
      {long_size, "cannot make template: image size 17 exceeds its 16 bytes of data"},
      {short_pixels, "cannot make template: image of 4x5 pixels exceeds its 16 bytes of data"},
      {empty_fid, "cannot make template: image has no data"},
      {long_fid, "cannot make template: image size 4 exceeds its 3 bytes of data"},
  };
  for (const auto& [image, want] : cases) {
    auto failed = ex_.Extract(image);
    ASSERT_FALSE(failed.ok()) << want;
    EXPECT_EQ(failed.error().Message(), want);
  }
  // The sentinel can still be recognised through the text wrapped around it, so callers need not
  // compare messages.
  EXPECT_TRUE(Is(ex_.Extract(ansi).error(), images::ErrFormatNotSupported));
  EXPECT_TRUE(FjCalls().empty());
}

TEST_F(ExtractorTest, SdkRefusalIsWrapped) {
  Sim().fj_inject("dpfj_create_fmd_from_raw", 0x05BA0066);
  auto failed = ex_.Extract(Raw(4, 4));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "cannot make template: 96075878: image is too small.");
  // 0x05BA0066 is the decimal 96075878 in the message above; wrapping keeps the code itself within
  // reach.
  EXPECT_EQ(As<DPerror>(failed.error())->Code(), 0x05BA0066);
}

TEST_F(ExtractorTest, EnrollmentOfFourTemplates) {
  ASSERT_TRUE(ex_.EnrollStart().ok());
  // Collects what EnrollAdd() returns: whether the library now has enough samples. The simulated
  // library asks for four unless told otherwise, so the flag turns true on the fourth add.
  std::vector<bool> enough;
  for (int i = 0; i < 4; ++i) {
    auto credentials = ex_.Extract(Raw(40, 30, i));
    ASSERT_TRUE(credentials.ok());
    auto added = ex_.EnrollAdd(OneImage(i), &*credentials);
    ASSERT_TRUE(added.ok()) << added.error().Message();
    enough.push_back(*added);
  }
  EXPECT_EQ(enough, (std::vector<bool>{false, false, false, true}));
  auto state = ex_.EnrollState().value();
  EXPECT_EQ(state.status, model::SCAN_STATUS_ENROLLING);
  EXPECT_EQ(state.enroll_count, 4u);

  ASSERT_TRUE(ex_.EnrollCreate().ok());
  // The earlier `state` is a snapshot, so it has to be fetched again after a step to see the
  // change.
  state = ex_.EnrollState().value();
  EXPECT_EQ(state.status, model::SCAN_STATUS_SUCCESS);
  ASSERT_TRUE(state.result && state.result->credentials && state.result->data);
  ASSERT_EQ(state.result->credentials->fingerprints.size(), 1u);
  const model::Fingerprint& f = *state.result->credentials->fingerprints[0];
  EXPECT_EQ(f.algorithm, model::ALGORITHM_ISO_19794_2);
  EXPECT_EQ(f.finger, model::FINGER_UNKNOWN);
  EXPECT_FALSE(f.template_.empty());
  ASSERT_EQ(state.result->data->fingerprints.size(), 1u);
  // Four adds with one image each end up as one fingerprint entry with four images, not as four
  // entries.
  EXPECT_EQ(state.result->data->fingerprints[0]->image.size(), 4u);
  EXPECT_EQ(Count(FjCalls(), "dpfj_add_to_enrollment fmd=0x01010001"), 4);
  EXPECT_EQ(Count(FjCalls(), "dpfj_create_enrollment_fmd buffer=1562"), 1);
  EXPECT_EQ(Count(FjCalls(), "dpfj_finish_enrollment"), 0);  // Create does not end it

  // Stopping ends the enrollment and drops the result with it, so a caller has to take the result
  // before this call.
  ASSERT_TRUE(ex_.EnrollStop().ok());
  state = ex_.EnrollState().value();
  EXPECT_EQ(state.status, model::SCAN_STATUS_STAND_BY);
  EXPECT_FALSE(state.result.has_value());
}

TEST_F(ExtractorTest, EnrollAddBeforeStart) {
  // The library decides first: it refuses...
  auto template_ = TemplateOf(ex_.Extract(Raw(8, 8)));
  model::Credentials c = WithTemplate(template_);
  auto rejected = ex_.EnrollAdd(OneImage(0), &c);
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().Message(),
            "cannot add to enroll: 96076078: enrollment operation has not begun.");
  // ...or accepts, and then the session refuses.
  Sim().fj_inject("dpfj_add_to_enrollment", 0);
  auto accepted = ex_.EnrollAdd(OneImage(0), &c);
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.error().Message(), "could not continue scan: scan has not been started");
  EXPECT_EQ(ex_.EnrollState()->status, model::SCAN_STATUS_INVALID);  // not enrolling: untouched
}

TEST_F(ExtractorTest, EnrollAddWithoutATemplateFailsTheSession) {
  ASSERT_TRUE(ex_.EnrollStart().ok());
  model::Credentials no_fingerprint;
  no_fingerprint.tags.emplace_back(model::Tag{.number = "1"});
  model::Credentials empty_template = WithTemplate("");
  const model::Credentials* cases[] = {nullptr, &no_fingerprint, &empty_template};
  for (const model::Credentials* c : cases) {
    // Stopping and starting again in each round makes sure that the error state checked below
    // comes from this round's EnrollAdd() and not from the one before.
    ASSERT_TRUE(ex_.EnrollStop().ok());
    ASSERT_TRUE(ex_.EnrollStart().ok());
    auto failed = ex_.EnrollAdd(OneImage(0), c);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Message(), "we need a template to add to enroll");
    auto state = ex_.EnrollState().value();
    EXPECT_EQ(state.status, model::SCAN_STATUS_ERROR);
    EXPECT_EQ(state.error, model::SCAN_ERROR_UNKNOWN);
    EXPECT_EQ(state.error_detail, "we need a template to add to enroll");
  }
  // The template is checked first, so a missing fingerprint, an empty template or a null pointer
  // does not reach the library.
  EXPECT_EQ(Count(FjCalls(), "dpfj_add_to_enrollment"), 0);
}

// The returned error carries the name of the failed step in front, as in "cannot stop enroll:
// 96075787: ...", while the session's error_detail holds the code text alone. A refused add is the
// exception: the status stays ENROLLING and no detail is stored.
TEST_F(ExtractorTest, SdkFailuresFailTheSessionWithTheCodeText) {
  struct Case {
    const char* function;
    int32_t code;
    std::function<Error(DPExtractor&)> step;
    std::string error, detail;
    model::ScanStatus status = model::SCAN_STATUS_ERROR;
  };
  auto add = [this](DPExtractor& ex) {
    model::Credentials c = WithTemplate(std::string("FMR\0 20", 7));
    return ex.EnrollAdd(OneImage(0), &c).error();
  };
  const Case cases[] = {
      {"dpfj_start_enrollment", 0x05BA012D, [](DPExtractor& ex) { return ex.EnrollStart(); },
       "cannot start enroll: 96076077: enrollment operation is in progress.",
       "96076077: enrollment operation is in progress."},
      // A refused template leaves the enrollment going: another sample may follow.
      {"dpfj_add_to_enrollment", 0x05BA00C9, add, "cannot add to enroll: 96075977: FMD is invalid.",
       "", model::SCAN_STATUS_ENROLLING},
      {"dpfj_create_enrollment_fmd", 0x05BA012F, [](DPExtractor& ex) { return ex.EnrollCreate(); },
       "cannot create enroll: 96076079: not enough in the pool of FMDs to create enrollment FMD.",
       "96076079: not enough in the pool of FMDs to create enrollment FMD."},
      {"dpfj_finish_enrollment", 0x05BA000B, [](DPExtractor& ex) { return ex.EnrollStop(); },
       "cannot stop enroll: 96075787: unspecified failure.", "96075787: unspecified failure."},
  };
  for (const auto& c : cases) {
    // The library keeps its state across extractor objects, so an enrollment left open by the
    // previous case has to be cleared here as well.
    Sim().fj_reset();
    DPExtractor ex;
    // The start case has to make the first start itself; the other steps need an open enrollment
    // to fail in.
    if (std::string(c.function) != "dpfj_start_enrollment") {
      ASSERT_TRUE(ex.EnrollStart().ok());
    }
    Sim().fj_inject(c.function, c.code);
    Error err = c.step(ex);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(As<DPerror>(err)->Code(), c.code);
    auto state = ex.EnrollState().value();
    EXPECT_EQ(state.status, c.status) << c.function;
    EXPECT_EQ(state.error_detail, c.detail);
  }
}

// A sample the extractor refuses, at the template or at the enrollment, is
// taken again; the enrollment goes on and completes with the samples it took.
TEST_F(ExtractorTest, RefusedSamplesAreTakenAgain) {
  // With two samples needed, the four steps below run: refused at the template, accepted, refused
  // at the enrollment, accepted. The second accepted one makes `enough` true.
  Sim().fj_set_enroll_needed(2);
  ASSERT_TRUE(ex_.EnrollStart().ok());
  struct Step {
    const char* inject;  // the call that refuses this sample, or none
    int32_t code;
    bool enough;
    std::string refused;
  };
  const Step steps[] = {
      {"dpfj_create_fmd_from_raw", 0x05BA0065, false,
       "cannot make template: 96075877: FID is invalid."},
      {nullptr, 0, false, ""},
      {"dpfj_add_to_enrollment", 0x05BA00C9, false,
       "cannot add to enroll: 96075977: FMD is invalid."},
      {nullptr, 0, true, ""},
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(n);
    // An injected code hits one call: the steps without an injection succeed with no reset in
    // between.
    if (step.inject) Sim().fj_inject(step.inject, step.code);
    auto sample = AddSample(ex_, Raw(8, 8, n++));
    // A refusal is not a failed call: AddSample() returns ok, `enough` is false and the reason is
    // in `refused`. For an accepted sample that error is empty.
    ASSERT_TRUE(sample.ok()) << sample.error().Message();
    EXPECT_EQ(sample->enough, step.enough);
    EXPECT_EQ(sample->refused.Message(), step.refused);
  }
  // Refused samples are not counted: four were offered, two were taken.
  EXPECT_EQ(ex_.EnrollState()->enroll_count, 2u);
  EXPECT_TRUE(ex_.EnrollCreate().ok());

  // An enrollment that is not under way is no refused sample but a failure.
  ASSERT_TRUE(ex_.EnrollStop().ok());
  // The code decides the outcome. 0x05BA00C9 from the same function came back above as a refused
  // sample; 0x05BA012E makes AddSample() itself fail, because another image would not help.
  Sim().fj_inject("dpfj_add_to_enrollment", 0x05BA012E);
  auto failed = AddSample(ex_, Raw(8, 8));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(),
            "add failed: cannot add to enroll: 96076078: enrollment operation has not begun.");
}

TEST_F(ExtractorTest, StartWhileEnrollingAndStopWithoutEnrollment) {
  EXPECT_TRUE(ex_.EnrollStop().ok());  // nothing open in the SDK: session untouched
  EXPECT_EQ(ex_.EnrollState()->status, model::SCAN_STATUS_INVALID);

  ASSERT_TRUE(ex_.EnrollStart().ok());
  Error again = ex_.EnrollStart();
  // Here the session refuses, and the single logged start below shows that the library was not
  // asked a second time. EnrollAdd() works the other way round and asks the library first.
  EXPECT_EQ(again.Message(), "could not start scan: scan is already enrolling");
  EXPECT_EQ(ex_.EnrollState()->status, model::SCAN_STATUS_ENROLLING);
  EXPECT_EQ(Count(FjCalls(), "dpfj_start_enrollment"), 1);

  ASSERT_TRUE(ex_.EnrollStop().ok());
  EXPECT_EQ(ex_.EnrollState()->status, model::SCAN_STATUS_STAND_BY);
}

TEST_F(ExtractorTest, WithoutTheLibraryEveryStepFailsWithTheLoaderMessage) {
  // The constructor takes the function that loads the library, so a failing load can be staged
  // while the simulated library is present.
  DPExtractor ex([] { return Result<ApiPtr>(Error::New("cannot load libdpfj.so.3: gone")); });
  EXPECT_EQ(ex.Extract(Raw(4, 4)).error().Message(),
            "cannot make template: cannot load libdpfj.so.3: gone");
  EXPECT_EQ(ex.EnrollStart().Message(), "cannot start enroll: cannot load libdpfj.so.3: gone");
  // The session keeps the loader's text without the "cannot start enroll: " that the returned
  // error has.
  EXPECT_EQ(ex.EnrollState()->error_detail, "cannot load libdpfj.so.3: gone");
}

TEST_F(ExtractorTest, PluginInitMakesNoSdkCall) {
  Plugin plugin;
  EXPECT_EQ(plugin.Details(), (model::Plugin{model::PLUGIN_TYPE_EXTRACTOR,
                                             model::PLUGIN_STATUS_NOT_INITIALIZED, "dpExtractor",
                                             "not initialized", ""}));
  auto first = plugin.Init();
  auto second = plugin.Init();
  ASSERT_TRUE(first.ok() && second.ok());
  // any_cast needs the exact stored type, so Init() must hand out a pointer to the Extractor
  // interface; a pointer to the concrete class would throw here. Both calls give the same object.
  auto extractor = std::any_cast<std::shared_ptr<Extractor>>(*first);
  EXPECT_EQ(extractor, std::any_cast<std::shared_ptr<Extractor>>(*second));
  EXPECT_EQ(plugin.Details(), (model::Plugin{model::PLUGIN_TYPE_EXTRACTOR,
                                             model::PLUGIN_STATUS_OK, "dpExtractor",
                                             "all good and fine", ""}));
  EXPECT_TRUE(plugin.Exit().ok());
  EXPECT_EQ(plugin.Details().status, model::PLUGIN_STATUS_OK);  // Exit does nothing
  EXPECT_TRUE(Extractors().contains("dpExtractor"));
  EXPECT_TRUE(FjCalls().empty());
  EXPECT_EQ(extractor->EnrollState()->status, model::SCAN_STATUS_INVALID);
}

}  // namespace
}  // namespace helvox::biometrics::extractor::dp
