// Feeds arbitrary bytes to the stream readers. The first byte picks the reader; the next ones
// pick piece sizes. Properties: the response header never throws, keeps its text within its
// cap and counts the bytes after the header exactly; the ICY splitter cut into random pieces
// gives the same audio and metadata as a plain model; the description reader throws nothing
// but JSON::Exception.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "inet/inet_audio_receiver.h"
#include "inet/response_header.h"
#include "inet/stream_connect_info.h"

namespace {

void Header(const std::string& text, const std::string& cuts) {
  media::ResponseHeader header;
  size_t pos = 0, cut = 0;
  int64_t after = 0;
  const media::InternetServerType type = cuts.empty() || cuts[0] & 1 ? media::Icecast : media::Shoutcast;
  while (pos < text.size()) {
    const size_t n = std::min(text.size() - pos, size_t(cut < cuts.size() ? uint8_t(cuts[cut++]) + 1 : 4096));
    after = header.ReadHeader(type, text.data() + pos, static_cast<unsigned long>(n));
    if (after < 0 || uint64_t(after) > n) std::abort();
    pos += n;
    if (header.IsComplete()) break;
  }
  if (header.GetHeaderText().size() > media::ResponseHeader::kMaxHeaderBytes + 4096) std::abort();
  if (header.IsComplete() && text.compare(pos - size_t(after) - 4, 4, "\r\n\r\n") != 0) std::abort();
}

// The model: the whole stream walked byte by byte.
void Model(const std::string& s, uint64_t interval, std::string& audio, std::vector<std::string>& meta) {
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t run = std::min<size_t>(interval, s.size() - pos);
    audio += s.substr(pos, run);
    pos += run;
    if (pos >= s.size()) break;
    const size_t len = uint8_t(s[pos++]) * 16;
    if (len == 0) continue;
    if (pos + len > s.size()) break;
    meta.push_back(s.substr(pos, len));
    pos += len;
  }
}

void Splitter(std::string stream, const std::string& cuts) {
  const uint64_t interval = cuts.empty() ? 16 : uint8_t(cuts[0]) % 64 + 1;
  std::string audio, expectedAudio;
  std::vector<std::string> meta, expectedMeta;
  Model(stream, interval, expectedAudio, expectedMeta);
  media::IcyStreamSplitter splitter;
  splitter.Reset(interval);
  size_t pos = 0, cut = 1;
  while (pos < stream.size()) {
    const size_t n = std::min(stream.size() - pos, size_t(cut < cuts.size() ? uint8_t(cuts[cut++]) + 1 : 4096));
    splitter.Split(reinterpret_cast<unsigned char*>(&stream[pos]), static_cast<unsigned long>(n),
                   [&](unsigned char* p, unsigned long k) { audio.append((char*)p, k); },
                   [&](unsigned char* p, unsigned long k) { meta.emplace_back((char*)p, k); });
    pos += n;
  }
  if (audio != expectedAudio || meta != expectedMeta) std::abort();
}

void Description(const std::string& text) {
  JSON::Value json;
  try {
    if (!JSON::Value::Parse(text, json)) return;
  } catch (const std::range_error&) {
    return;
  }
  try {
    media::InetAudioConnectInfo info;
    info.SetFromJson(json);
    JSON::Value out;
    info.GetToJson(out);
    for (const auto& s : info.streams) {
      s->GetLoginRequest();
      s->GetMetadataRequest("a", "b");
    }
  } catch (const JSON::Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t cutBytes = std::min<size_t>(data[1], size - 2);
  const std::string cuts(reinterpret_cast<const char*>(data + 2), cutBytes);
  const std::string body(reinterpret_cast<const char*>(data + 2 + cutBytes), size - 2 - cutBytes);
  switch (data[0] % 3) {
    case 0: Header(body, cuts); break;
    case 1: Splitter(body, cuts); break;
    default: Description(std::string(reinterpret_cast<const char*>(data + 1), size - 1)); break;
  }
  return 0;
}
