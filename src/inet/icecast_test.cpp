// Against a real icecast2: our source login and title update are accepted, and a listener
// receives the title and audio that decodes back to the source's sine.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "base/testing/finishes_within.h"
#include "base/testing/recording_debug_log.h"
#include "base/testing/temp_folder.h"
#include "base/testing/wait_until.h"
#include "inet/inet_audio_receiver.h"
#include "inet/inet_audio_recorder.h"
#include "inet/testing/icecast_server.h"

namespace media {
namespace {

using namespace std::chrono_literals;

const char kPassword[] = "Src-Pw-7734";

int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Feeds the MP3 to the server over the source connection, round and round, until stopped.
class Source {
 public:
  Source(int fd, std::string mp3) : _fd(fd), _mp3(std::move(mp3)) {
    _thread = std::thread([this] {
      for (size_t pos = 0; !_stop; pos = (pos + 4096) % _mp3.size()) {
        const size_t n = std::min<size_t>(4096, _mp3.size() - pos);
        if (::send(_fd, _mp3.data() + pos, n, MSG_NOSIGNAL) != ssize_t(n)) break;
        std::this_thread::sleep_for(60ms);  // about four times real time at 128 kbit/s
      }
    });
  }
  ~Source() {
    _stop = true;
    _thread.join();
    ::close(_fd);
  }

 private:
  int _fd;
  std::string _mp3;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

// The dominant frequency of mono 16-bit samples by counting rising zero crossings.
double ZeroCrossingFrequency(const std::string& pcm, int rate) {
  const auto* s = reinterpret_cast<const int16_t*>(pcm.data());
  const size_t n = pcm.size() / 2;
  size_t crossings = 0;
  for (size_t i = 1; i < n; ++i) crossings += s[i - 1] < 0 && s[i] >= 0;
  return n == 0 ? 0 : crossings * double(rate) / n;
}

// Records until `bytes` have come (or the patience runs out), then stops the recorder.
std::string Record(IInternetAudioDeviceRecorder& rec, size_t bytes, const inet_testing::IcecastServer& ice) {
  std::string recorded;
  EXPECT_TRUE(testing_wait::WaitUntil([&] {
    for (MediaBuffer b = rec.GetMediaData(); !b.IsEmpty(); b = rec.GetMediaData()) {
      recorded.append(reinterpret_cast<char*>(b.audio->GetMemoryPtr()), b.audio->GetDataSize());
    }
    return recorded.size() >= bytes;
  })) << "recorded "
      << recorded.size() << " bytes; " << ice.Describe();
  EXPECT_TRUE(testing_wait::FinishesWithin(30s, [&] { rec.Stop(); }));
  return recorded;
}

// The recorded bytes decode to the 440 Hz sine (mono, at `rate`).
void ExpectSine(testing_fs::TempFolder& tmp, const std::string& recorded, int rate, const std::string& ext = "mp3") {
  const std::string coded = tmp.Path("rec." + ext);
  std::ofstream(coded, std::ios::binary) << recorded;
  ASSERT_EQ(Shell("ffmpeg -y -v error -i " + coded + " -ac 1 -f s16le " + tmp.Path("rec.raw")), 0);
  const std::string pcm = ReadFile(tmp.Path("rec.raw"));
  ASSERT_GT(pcm.size(), size_t(rate));
  EXPECT_NEAR(ZeroCrossingFrequency(pcm.substr(pcm.size() / 8 * 2, pcm.size() / 4 * 2), rate), 440.0, 5.0);
}

TEST(IcecastTest, SourceRequestsAndListeners) {
  testing_log::ScopedProcessLog records;
  testing_fs::TempFolder tmp;
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 " + tmp.Path("sine.wav") + " synth 10 sine 440"), 0);
  ASSERT_EQ(Shell("lame -S -b 128 " + tmp.Path("sine.wav") + " " + tmp.Path("sine.mp3")), 0);
  inet_testing::IcecastServer ice(tmp, kPassword);

  InetAudioConnectInfo info;
  JSON::Value json;
  ASSERT_TRUE(JSON::Value::Parse(
      L"{\"SourceName\":\"Test\",\"Streams\":[{\"ServerType\":\"Icecast\",\"Address\":\"127.0.0.1\","
      L"\"Port\":" + std::to_wstring(ice.Port()) + L",\"Mount\":\"/live\",\"User\":\"source\","
      L"\"Password\":\"" + std::wstring(std::begin(kPassword), std::end(kPassword) - 1) + L"\","
      L"\"AudioFormat\":{\"Bitrate\":128,\"SampleRate\":44100,\"Channels\":2}}]}", json));
  info.SetFromJson(json);
  const auto& endPoint = *info.streams.at(0);

  // Our login request (with libcurl's agent, as none is configured) opens the mount.
  const int fd = inet_testing::Dial(ice.Port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(inet_testing::FirstLine(fd, endPoint.GetLoginRequest()), "HTTP/1.0 200 OK") << ice.Describe();
  Source source(fd, ReadFile(tmp.Path("sine.mp3")));
  ASSERT_TRUE(testing_wait::WaitUntil(
      [&] {
        return inet_testing::Exchange(ice.Port(), "GET /live HTTP/1.0\r\n\r\n").find(" 200 ") != std::string::npos;
      },
      30s))
      << "the mount never answered 200; " << ice.Describe();
  EXPECT_EQ(inet_testing::Exchange(ice.Port(), endPoint.GetMetadataRequest("Band", "Song")),
            "HTTP/1.0 200 OK");

  // A listener gets the title in-band.
  auto rx = CreateInternetAudioReceiver();
  std::mutex m;
  std::string titles;
  rx->SetMetaDataCallback([&](unsigned char* p, unsigned long n) {
    std::lock_guard l(m);
    titles.append(reinterpret_cast<char*>(p), n);
  });
  ASSERT_TRUE(rx->Connect(info));
  EXPECT_TRUE(testing_wait::WaitUntil([&] {
    std::lock_guard l(m);
    return titles.find("Band") != std::string::npos && titles.find("Song") != std::string::npos;
  })) << "titles seen: "
      << titles << "; " << ice.Describe();
  rx->Disconnect();

  // A recorder's bytes are the stream itself: they decode to the sine.
  InetAudioRecorderParams params;
  params.info = info;
  auto rec = CreateInetAudioDeviceRecorder();
  ASSERT_TRUE(rec->Init(params).IsOk());
  ASSERT_TRUE(rec->Start().IsOk());
  const std::string recorded = Record(*rec, 64 * 1024, ice);
  EXPECT_EQ(rec->QueryAudioRecordFormat()->GetSampleFrequency(), 44100u);
  EXPECT_GT(rec->GetClock(), 0.0);
  ExpectSine(tmp, recorded, 44100);

  for (const auto& r : records->Records()) {
    EXPECT_EQ(r.find(L"Src-Pw"), std::wstring::npos) << r;
  }
}

// ffmpeg's source login names no rate or channels, so neither does the server's answer to a
// listener: the recorder takes the format from the frames themselves, MPEG or ADTS headers.
TEST(IcecastTest, RecorderTakesTheFormatFromAnFfmpegSource) {
  testing_fs::TempFolder tmp;
  ASSERT_EQ(Shell("sox -n -r 22050 -c 1 " + tmp.Path("sine.wav") + " synth 10 sine 440"), 0);
  ASSERT_EQ(Shell("lame -S -b 32 " + tmp.Path("sine.wav") + " " + tmp.Path("sine.mp3")), 0);
  inet_testing::IcecastServer ice(tmp, kPassword);
  struct Case {
    const char* mount;
    std::vector<std::string> coding;  // ffmpeg's input and output options
    AudioCodecType type;
    const char* ext;
  };
  const Case cases[] = {
      {"/ff",
       {"-i", tmp.Path("sine.mp3"), "-c", "copy", "-f", "mp3", "-content_type", "audio/mpeg"},
       AudioCodecMP3,
       "mp3"},
      {"/aac",
       {"-i", tmp.Path("sine.wav"), "-c:a", "aac", "-b:a", "48k", "-f", "adts", "-content_type", "audio/aac"},
       AudioCodecAAC,
       "aac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mount);
    // Four times real time, round and round, until the case is done.
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-v", "error", "-readrate", "4", "-stream_loop", "-1"};
    args.insert(args.end(), c.coding.begin(), c.coding.end());
    args.push_back("icecast://source:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(ice.Port()) + c.mount);
    std::unique_ptr<inet_testing::PeerProcess> ffmpeg;
    try {
      ffmpeg = std::make_unique<inet_testing::PeerProcess>(args, ice.Port());
    } catch (const std::exception& e) {
      FAIL() << e.what() << "; " << ice.Describe();
    }
    const std::string get = std::string("GET ") + c.mount + " HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(testing_wait::WaitUntil(
        [&] { return inet_testing::Exchange(ice.Port(), get).find(" 200 ") != std::string::npos; }, 30s))
        << "the mount never answered 200; " << ice.Describe();

    InetAudioRecorderParams params;
    auto ep = std::make_shared<IcecastStreamConnectInfo>();
    ep->address = "127.0.0.1";
    ep->port = static_cast<uint32_t>(ice.Port());
    ep->mount = c.mount;
    params.info.streams.push_back(ep);  // the description names 44.1 kHz stereo MP3, wrongly
    auto rec = CreateInetAudioDeviceRecorder();
    ASSERT_TRUE(rec->Init(params).IsOk());
    ASSERT_TRUE(rec->Start().IsOk());
    const std::string recorded = Record(*rec, 16 * 1024, ice);
    const auto format = rec->QueryAudioRecordFormat();
    EXPECT_EQ(format->GetCodecType(), c.type);
    EXPECT_EQ(format->GetSampleFrequency(), 22050u);
    EXPECT_EQ(format->GetNumberOfChannels(), 1u);
    if (c.type == AudioCodecMP3) {
      EXPECT_GT(rec->GetClock(), 0.0);  // the frame's bit rate drives the position
    }
    ExpectSine(tmp, recorded, 22050, c.ext);
  }
}

}  // namespace
}  // namespace media
