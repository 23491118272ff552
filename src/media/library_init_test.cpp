/*
 * Checks how library modules are brought up by their first user and torn down by their last. Most
 * of the tests pass RegisterLibraryUser and ReleaseLibraryUser a guard of their own and a small
 * module table whose functions record, count, throw or re-enter, so they leave the real library's
 * user count alone. The tests that need the whole library released do it in a child process. The
 * recorder is shared between tests, so a test that reads it empties it first.
 */
#include "media/library_init.h"

#include <unistd.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/format/audio_format.h"
#include "media/format/media_format.h"
#include "media/format/mpeg1_codec_params.h"
#include "media/format/raster_layout.h"
#include "media/format/video_types.h"

namespace media::impl {
namespace {

// Records every module call of a private library instance.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  void Add(const char* what) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(what);
  }
  // Empties the list under the same lock that reads it, so each check sees just the calls made
  // since the previous one.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(calls, {});
  }
};
Recorder g_recorder;
std::atomic<bool> g_slowFirstInit{false};

void InitA() {
  // The sleep comes before the record is written, so a second user has time to arrive while the
  // first init is still running.
  if (g_slowFirstInit) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  g_recorder.Add("init a");
}
void TermA() { g_recorder.Add("term a"); }
void InitB() { g_recorder.Add("init b"); }
void TermB() { g_recorder.Add("term b"); }
void InitC() { g_recorder.Add("init c"); }
void TermC() { g_recorder.Add("term c"); }

constexpr LibraryModule kRecording[] = {{"a", InitA, TermA}, {"b", InitB, TermB}, {"c", InitC, TermC}};
const std::vector<std::string> kInits = {"init a", "init b", "init c"};
const std::vector<std::string> kTerms = {"term c", "term b", "term a"};

TEST(LibraryInitTest, TermsRunInExactReverseOfInits) {
  cmn::sync::SingleInitAndSingleTerm guard;
  g_recorder.Take();
  RegisterLibraryUser(guard, kRecording);
  EXPECT_EQ(g_recorder.Take(), kInits);
  RegisterLibraryUser(guard, kRecording);  // a second user runs nothing
  // Two users are registered, so the first release leaves one and returns false; the second
  // release is the one that runs the terms.
  EXPECT_FALSE(ReleaseLibraryUser(guard, kRecording));
  EXPECT_TRUE(g_recorder.Take().empty());
  EXPECT_TRUE(ReleaseLibraryUser(guard, kRecording));
  EXPECT_EQ(g_recorder.Take(), kTerms);

  // After a full teardown a new user rebuilds everything in the same order.
  RegisterLibraryUser(guard, kRecording);
  EXPECT_EQ(g_recorder.Take(), kInits);
  EXPECT_TRUE(ReleaseLibraryUser(guard, kRecording));
  EXPECT_EQ(g_recorder.Take(), kTerms);
}

TEST(LibraryInitTest, UnbalancedInitKeepsTheLibraryUp) {
  cmn::sync::SingleInitAndSingleTerm guard;
  g_recorder.Take();
  RegisterLibraryUser(guard, kRecording);
  RegisterLibraryUser(guard, kRecording);  // the extra one, never released
  EXPECT_FALSE(ReleaseLibraryUser(guard, kRecording));
  EXPECT_TRUE(guard.IsInitialized());
  EXPECT_EQ(g_recorder.Take(), kInits);
}

TEST(LibraryInitTest, RacingFirstUsersReturnAfterTheLastInit) {
  cmn::sync::SingleInitAndSingleTerm guard;
  g_recorder.Take();
  g_slowFirstInit = true;
  std::atomic<int> sawAllInits{0};
  // Each user counts the calls as soon as its own registration returns. It locks the mutex
  // directly because Take would empty the list for the other thread.
  auto user = [&] {
    RegisterLibraryUser(guard, kRecording);
    std::lock_guard<std::mutex> lock(g_recorder.mutex);
    if (g_recorder.calls.size() == 3) ++sawAllInits;
  };
  std::thread t1(user), t2(user);
  t1.join();
  t2.join();
  g_slowFirstInit = false;
  // A user let through while init a was still asleep would have seen fewer than three calls, and
  // the count would stay below 2.
  EXPECT_EQ(sawAllInits.load(), 2);
  EXPECT_EQ(g_recorder.Take(), kInits);  // each init once
  EXPECT_FALSE(ReleaseLibraryUser(guard, kRecording));
  EXPECT_TRUE(ReleaseLibraryUser(guard, kRecording));
  EXPECT_EQ(g_recorder.Take(), kTerms);
}

// Guards from many threads across first init, teardown and re-init: every init is followed by
// its term before the next init.
std::atomic<int> g_state{0};
std::atomic<int> g_inits{0};
std::atomic<int> g_terms{0};
std::atomic<int> g_overlaps{0};
void StressInit() {
  // exchange returns the previous state: 0 means no init is outstanding, while 1 means a second
  // init ran without a term in between.
  if (g_state.exchange(1) != 0) ++g_overlaps;
  ++g_inits;
}
void StressTerm() {
  if (g_state.exchange(0) != 1) ++g_overlaps;
  ++g_terms;
}
constexpr LibraryModule kStress[] = {{"stress", StressInit, StressTerm}};

TEST(LibraryInitTest, ManyThreadsCreateAndDropGuards) {
  cmn::sync::SingleInitAndSingleTerm guard;
  constexpr int kThreads = 16;
  constexpr int kRounds = 10000;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Holds the threads until all 16 have arrived, so that they compete for the very first init.
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        RegisterLibraryUser(guard, kStress);
        ReleaseLibraryUser(guard, kStress);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_overlaps.load(), 0);
  // The number of inits depends on scheduling: 1 if the users keep overlapping, up to 160000 if
  // each round stands alone. Only the balance with the terms is fixed.
  EXPECT_GE(g_inits.load(), 1);
  EXPECT_EQ(g_inits.load(), g_terms.load());
  EXPECT_FALSE(guard.IsInitialized());
}

void ThrowingInit() { throw std::runtime_error("boom"); }
void Nothing() {}
// The first module succeeds, so the death message has to name the module that threw and not just
// the first in the table.
constexpr LibraryModule kThrowing[] = {{"a", Nothing, Nothing}, {"exploding", ThrowingInit, Nothing}};

TEST(LibraryInitDeathTest, ThrowingInitEndsTheProcessNamingTheModule) {
  cmn::sync::SingleInitAndSingleTerm guard;
  EXPECT_DEATH(RegisterLibraryUser(guard, kThrowing), "module exploding init failed: boom");
}

// Creates a user of the real library while the private guard is still inside its init.
void InitMakingAGuard() { LibraryInitTerm inner; }
constexpr LibraryModule kReentrant[] = {{"reentrant", InitMakingAGuard, Nothing}};

TEST(LibraryInitDeathTest, InitMakingALibraryObjectAborts) {
  cmn::sync::SingleInitAndSingleTerm guard;
  EXPECT_DEATH(RegisterLibraryUser(guard, kReentrant),
               "module reentrant created or released a media library object");
}

TEST(LibraryInitTest, ModuleTableKeepsTheLibraryOrder) {
  std::vector<std::string> names;
  for (const LibraryModule& m : LibraryModules()) names.push_back(m.name);
  const std::vector<std::string> expected = {"media_format", "audio_format", "audio_format_mpeg1",
                                             "color_space", "video_codec_type",
                                             "raster_image_layout", "video_format",
                                             "audio_buffer", "video_buffer", "gain_type",
                                             "media_metadata", "media_elem",
                                             "media_elem_block", "media_file_factory",
                                             "lavx_mediafile", "buffer_preloader"};
  EXPECT_EQ(names, expected);
}

// In a child process: release every user of the real library, check the fallback answers,
// then a new guard brings the tables back. Returns a bit per failed check.
int ReleaseEverythingInChild() {
  // Seven checks use bits 1 to 64, which fit in an exit status. For example, status 36 is 32 + 4:
  // the colour conversion and the lookups by name failed.
  int failed = 0;
  if (MediaTypeToName(static_cast<MediaType>(3)) != L"") failed |= 1;
  while (LibraryInitTerm::IsLibraryInitialized()) LibraryInitTerm::LibraryTerm();
  // Value 3 gave an empty name while the tables were up, so getting "Undefined" now shows that the
  // fallback is answering.
  if (MediaTypeToName(static_cast<MediaType>(3)) != L"Undefined") failed |= 2;
  if (MediaTypeByName(L"Audio") != 0 || AudioCodecNameToType(L"MP3") != 0) failed |= 4;
  if (Mpeg1AudioLayerToName(Mpeg1Layer3) != L"Undefined" || Mpeg1AudioModeToName(Mpeg1JointStereo) != L"Stereo")
    failed |= 8;
  if (VideoCodecTypeToName(VideoCodecOther) != L"Undefined" || StrToColorSpace(L"BT_709") != 0 ||
      PixelComponentToStr(PixelComponentRGBA) != L"Unused" || RasterLayoutToStr(RasterLayoutPlanar) != L"Unused")
    failed |= 16;
  if (BGR2YUYV(ColorSpaceBT709, 0, 0) != 0xFFFFFFFFu) failed |= 32;
  {
    // No user is left at this point, so this guard is a first user again and has to run all the
    // inits.
    LibraryInitTerm again;
    if (MediaTypeToName(MediaTypeAudio) != L"Audio" || AudioCodecTypeToName(AudioCodecMP3) != L"MP3")
      failed |= 64;
  }
  return failed;
}

TEST(LibraryInitDeathTest, ReleasingEveryUserTearsDownAndANewGuardRebuilds) {
  // _exit passes the bit mask on as the exit status and skips static destructors, so no further
  // code runs on top of the forced releases.
  EXPECT_EXIT(_exit(ReleaseEverythingInChild()), ::testing::ExitedWithCode(0), "");
}

TEST(LibraryInitTest, CopiesOfLibraryObjectsAreUsersOfTheirOwn) {
  auto format = std::make_unique<AudioFormat>(AudioCodecPCM16Fixed, 48000, 2, nullptr);
  { AudioFormat copy = *format; }
  // Both the copy and the original are gone here. If the copy had not registered itself, two
  // releases would have been set against one registration.
  format.reset();
  EXPECT_TRUE(LibraryInitTerm::IsLibraryInitialized());
  EXPECT_EQ(MediaTypeToName(MediaTypeVideo), L"Video");
  // Has a virtual destructor and a type, like MediaFormat but without a guard, so the sizes match
  // only if the guard takes up no space.
  struct SameWithoutGuard {
    virtual ~SameWithoutGuard() = default;
    MediaType type;
  };
  static_assert(sizeof(MediaFormat) == sizeof(SameWithoutGuard), "the guard adds no size");
}

TEST(MediaTypeTest, Names) {
  EXPECT_EQ(MediaTypeToName(MediaTypeAudio), L"Audio");
  EXPECT_EQ(MediaTypeToName(static_cast<MediaType>(3)), L"");
  // The lookup is case-sensitive, and 0 means that the name is unknown.
  EXPECT_EQ(MediaTypeByName(L"audio"), 0u);
  EXPECT_EQ(MediaTypeByName(L"Audio"), 1u);
  EXPECT_EQ(MediaTypeByName(L"Video"), 2u);
}

}  // namespace
}  // namespace media::impl
