/*
 * Checks a record of internet streams both as JSON and as the source of request text. Streams are
 * parsed into end points that the record holds and that point back to it. An end point builds its
 * login and metadata requests from its own fields plus those of that owner, so the record has to
 * outlive the calls. The tests change fields between calls and compare the text, including the
 * cases where it must be empty.
 */
#include "inet/stream_connect_info.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include "base/json_value.h"

namespace media {
namespace {

// A failed parse is reported with the text's length but does not stop the test; the value is
// returned either way.
JSON::Value Parse(const std::wstring& text) {
  JSON::Value v;
  EXPECT_TRUE(JSON::Value::Parse(text, v)) << text.size();
  return v;
}

// `extra` is pasted in unescaped after the ServerType value, so it must be empty or start with a
// comma and hold whole members.
std::shared_ptr<StreamConnectInfo> EndPoint(InetAudioConnectInfo& info, const std::wstring& kind,
                                            const std::wstring& extra = L"") {
  info.SetFromJson(Parse(L"{\"Streams\":[{\"ServerType\":\"" + kind + L"\"" + extra + L"}]}"));
  return info.streams.back();
}

TEST(StreamConnectInfoTest, ReadsStreamsByKindAndIndex) {
  InetAudioConnectInfo info;
  // Elements 0 (no ServerType), 1 (unknown kind) and 4 (not an object) are dropped without an
  // error, which leaves two of five.
  info.SetFromJson(Parse(
      LR"({"Streams":[{"Address":"a"},{"ServerType":"Other"},{"ServerType":"Icecast"},
          {"ServerType":"Shoutcast","Protocol":"HTTPS","Port":8000,
           "AudioFormat":{"SampleRate":48000,"Channels":1}}, 7]})"));
  ASSERT_EQ(info.streams.size(), 2u);
  const auto& ice = *info.streams[0];
  EXPECT_EQ(ice.GetServerType(), Icecast);
  // Array index 2 plus one gives the 3.
  EXPECT_EQ(ice.stream_name, "internet-stream-3");  // skipped elements still count
  EXPECT_EQ(ice.address, "");
  EXPECT_EQ(ice.port, 0u);
  EXPECT_EQ(ice.protocol, http);
  // Without an AudioFormat object the complete default format applies.
  EXPECT_EQ(ice.audio_format.codec_type, AudioCodecMP3);
  EXPECT_EQ(ice.audio_format.sample_rate, 44100u);
  EXPECT_EQ(ice.audio_format.channels, 2u);
  EXPECT_EQ(ice.audio_format.bit_rate, 256u);
  EXPECT_EQ(ice.GetOwner(), &info);
  const auto& sc = *info.streams[1];
  EXPECT_EQ(sc.GetServerType(), Shoutcast);
  EXPECT_EQ(sc.protocol, http);  // names are matched exactly
  EXPECT_EQ(sc.port, 8000u);
  EXPECT_EQ(sc.audio_format.codec_type, AudioCodecMP3);
  // Once an AudioFormat object is present, a missing bit rate reads as 0, not as the default 256,
  // while the codec still falls back to MP3.
  EXPECT_EQ(sc.audio_format.bit_rate, 0u);
}

TEST(StreamConnectInfoTest, WritesAndReadsBack) {
  InetAudioConnectInfo empty;
  JSON::Value json;
  empty.GetToJson(json);
  // Unset fields are left out, but the array is written even with no streams.
  EXPECT_EQ(json.GetString(), L"{\"Streams\":[]}");

  InetAudioConnectInfo info;
  auto ep = EndPoint(info, L"Icecast", L",\"Address\":\"h\",\"Mount\":\"/m\",\"Password\":\"p\"");
  info.genre = "rock";
  info.is_public = false;
  // A protocol without a name must be written as empty text, and reading that text back below must
  // not throw.
  ep->protocol = static_cast<InternetProtocol>(7);
  JSON::Value out;
  info.GetToJson(out);
  EXPECT_EQ(out[L"Streams"][0][L"Protocol"].operator const std::wstring&(), L"");
  EXPECT_EQ(out[L"Streams"][0][L"ServerType"].operator const std::wstring&(), L"Icecast");
  InetAudioConnectInfo back;
  back.SetFromJson(out);
  ASSERT_EQ(back.streams.size(), 1u);
  EXPECT_EQ(back.streams[0]->address, "h");
  EXPECT_EQ(back.genre, "rock");
  EXPECT_EQ(back.is_public, false);
}

// Fields are stored as they are read and a throw rolls nothing back: SourceName is already "s"
// when Genre fails.
TEST(StreamConnectInfoTest, IllTypedTextsThrow) {
  InetAudioConnectInfo info;
  EXPECT_THROW(info.SetFromJson(Parse(LR"({"SourceName":"s","Genre":5})")), JSON::Exception);
  EXPECT_EQ(info.source_name, "s");
  EXPECT_THROW(info.SetFromJson(Parse(LR"({"Public":"yes"})")), JSON::Exception);
  // Null is not a type error here; it reads as false.
  info.SetFromJson(Parse(LR"({"Public":null})"));
  EXPECT_EQ(info.is_public, false);
}

TEST(StreamConnectInfoTest, EndPointsForgetTheirOwnerWhenItGoes) {
  // Declared outside the block so that it outlives both records.
  std::shared_ptr<StreamConnectInfo> ep;
  {
    InetAudioConnectInfo info;
    info.user_agent = "agent";
    ep = EndPoint(info, L"Icecast", L",\"Mount\":\"/live\"");
    InetAudioConnectInfo copy = info;  // a copy shares the end point but does not own it
    // A request does come out while the owner lives, so the empty ones below are due to its loss
    // and not to a missing field.
    EXPECT_FALSE(ep->GetLoginRequest().empty());
  }
  // The record that held it is gone: the request must not read it.
  EXPECT_EQ(ep->GetOwner(), nullptr);
  EXPECT_EQ(ep->GetLoginRequest(), "");
  EXPECT_EQ(ep->GetMetadataRequest("a", "t"), "");
}

TEST(SourceRequestTest, IcecastLogin) {
  InetAudioConnectInfo info;
  info.user_agent = "agent/1";
  auto ep = EndPoint(info, L"Icecast", L",\"Mount\":\"/live\",\"User\":\"u\"");
  // A user without a password gives no Authorization line, and unset record fields give no ice-
  // lines.
  EXPECT_EQ(ep->GetLoginRequest(),
            "SOURCE /live HTTP/1.0\r\nUser-Agent: agent/1\r\nContent-Type: audio/mpeg\r\n"
            "ice-audio-info: bitrate=256;channels=2;samplerate=44100\r\n\r\n");
  ep->password = "pw";
  // An empty user still counts once there is a password: ":pw" encodes to OnB3.
  ep->user = "";
  // An empty name is sent as "no name", unlike an unset one, which drops the line.
  info.source_name = "";
  info.genre = "g";
  info.is_public = true;
  info.server_url = "http://x";
  info.description = "d";
  EXPECT_EQ(ep->GetLoginRequest(),
            "SOURCE /live HTTP/1.0\r\nUser-Agent: agent/1\r\nAuthorization: Basic OnB3\r\n"
            "Content-Type: audio/mpeg\r\nice-name: no name\r\nice-genre: g\r\nice-public: 1\r\n"
            "ice-url: http://x\r\nice-audio-info: bitrate=256;channels=2;samplerate=44100\r\n"
            "ice-description: d\r\n\r\n");
  // Without a user agent the login carries libcurl's, as the client would send.
  info.user_agent.reset();
  EXPECT_NE(ep->GetLoginRequest().find(std::string("User-Agent: ") + curl_version() + "\r\n"),
            std::string::npos);
}

TEST(SourceRequestTest, LongCredentialsStayOnTheAuthorizationLine) {
  InetAudioConnectInfo info;
  info.user_agent = "a";
  auto ep = EndPoint(info, L"Icecast", L",\"Mount\":\"/m\"");
  ep->user = "source";
  ep->password = std::string(60, 'p');  // 67 bytes of credentials: more than one encoder line
  const std::string login = ep->GetLoginRequest();
  const size_t at = login.find("Authorization: Basic ");
  ASSERT_NE(at, std::string::npos);
  // Cut at the first CR LF, so a lone line feed from the encoder would remain inside and be caught
  // by the next check.
  const std::string line = login.substr(at, login.find("\r\n", at) - at);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // The encoder breaks after 54 input bytes, so these 67 give 72 characters, a line feed and 20
  // more; the header needs them joined.
  std::string expected = base64_encoder("source:" + ep->password);
  std::erase(expected, '\n');
  EXPECT_EQ(line, "Authorization: Basic " + expected);
}

TEST(SourceRequestTest, MetadataRequests) {
  InetAudioConnectInfo info;
  auto ice = EndPoint(info, L"Icecast", L",\"Mount\":\"/live\"");
  // The slash is encoded in the artist but stays literal in the mount.
  EXPECT_EQ(ice->GetMetadataRequest("Band/Duo", "Blue Sky"),
            "GET /admin/metadata?mode=updinfo&mount=/live&charset=UTF8&artist='Band%2FDuo'"
            "&title='Blue%20Sky' HTTP/1.0\r\n\r\n");
  struct Case {
    const char* mount;
    const char* loginLine;
    const char* pass;
  };
  // The login takes the number the mount starts with, the metadata request the mount's own text:
  // "02" gives #2 and #02. With no leading number, as in "/live", both leave the suffix out.
  const Case cases[] = {
      {"2", "pw:#2\r\n", "pass=pw:#2&"},
      {"02", "pw:#2\r\n", "pass=pw:#02&"},
      {"/live", "pw\r\n", "pass=pw&"},
      {" +3x", "pw:#3\r\n", "pass=pw:#%20%2B3x&"},  // query characters in the mount are encoded
  };
  for (const auto& c : cases) {
    auto sc = EndPoint(info, L"Shoutcast", L",\"Password\":\"pw\"");
    sc->mount = c.mount;
    EXPECT_TRUE(sc->GetLoginRequest().starts_with(c.loginLine)) << c.mount;
    EXPECT_NE(sc->GetMetadataRequest("a", "b").find(c.pass), std::string::npos) << c.mount;
  }
  // The ampersand would end the pass parameter in the query, so it becomes %26 there; the login
  // line carries it as it is.
  auto sc = EndPoint(info, L"Shoutcast", L",\"Password\":\"p&w\",\"Mount\":\"1\"");
  info.source_name = "";
  EXPECT_EQ(sc->GetLoginRequest(),
            "p&w:#1\r\nicy-name: no name\r\nicy-br: 256\r\nicy-reset:1\r\ncontent-Type: audio/mpeg\r\n");
  EXPECT_EQ(sc->GetMetadataRequest("A B", "C"),
            "GET /admin.cgi?pass=p%26w:#1&mode=updinfo&song='A%20B - C' HTTP/1.0\r\n"
            "User-Agent: Mozilla\r\n\r\n");
}

// A line break inside a value would start a new header line, so the whole request is withheld, not
// just that field.
TEST(SourceRequestTest, LineBreaksInValuesGiveNoRequest) {
  const char* bad[] = {"a\r\nX-Evil: 1", "a\nb", "a\rb"};
  for (const char* value : bad) {
    InetAudioConnectInfo info;
    info.user_agent = "agent";
    auto ice = EndPoint(info, L"Icecast", L",\"Mount\":\"/m\",\"Password\":\"p\"");
    auto sc = EndPoint(info, L"Shoutcast", L",\"Password\":\"p\"");
    ice->mount = value;
    sc->password = value;
    EXPECT_EQ(ice->GetLoginRequest(), "") << value;
    EXPECT_EQ(ice->GetMetadataRequest("a", "b"), "") << value;
    EXPECT_EQ(sc->GetLoginRequest(), "") << value;
    EXPECT_EQ(sc->GetMetadataRequest("a", "b"), "") << value;
    // With the mount valid again, only the record's genre can empty the login.
    ice->mount = "/m";
    info.genre = value;
    EXPECT_EQ(ice->GetLoginRequest(), "") << value;
  }
  InetAudioConnectInfo info;
  auto ice = EndPoint(info, L"Icecast", L",\"Password\":\"p\"");
  // The explicit length keeps the zero byte, where a plain literal would end.
  ice->password = std::string("p\0q", 3);
  EXPECT_EQ(ice->GetLoginRequest(), "");
}

TEST(SourceRequestTest, Base64) {
  EXPECT_EQ(base64_encoder(""), "");
  EXPECT_EQ(base64_encoder("a"), "YQ==");
  EXPECT_EQ(base64_encoder("ab"), "YWI=");
  EXPECT_EQ(base64_encoder("abc"), "YWJj");
  // 54 bytes make 72 characters plus a line feed, although nothing follows; a 55th adds four more,
  // 77 in all. Shorter input gets no line feed.
  const std::string b54 = base64_encoder(std::string(54, 'z'));
  EXPECT_EQ(b54.size(), 73u);
  EXPECT_EQ(b54.back(), '\n');
  const std::string b55 = base64_encoder(std::string(55, 'z'));
  EXPECT_EQ(b55.size(), 77u);
  EXPECT_EQ(b55[72], '\n');
  EXPECT_EQ(b55.substr(75), "==");
}

}  // namespace
}  // namespace media
