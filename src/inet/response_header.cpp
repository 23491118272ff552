// response_header.cpp
#include "inet/response_header.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

#include "base/file_path.h"

namespace media {
namespace {

// Turns the bytes of a server's answer into a status, a table of fields and derived audio values.
// ReadHeader drives this: IsHttpResponseValid judges the first piece, later ones are appended to
// _text until the empty line shows up, and then _ParseFields fills _fields before _DeriveValues
// reads them. Once the header is complete or overflowed, ReadHeader takes nothing more until
// Reset. Numbers go through ParseInt, which reports failure as an empty optional.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void SetInt(const std::string& value, int32_t& field) {
  if (auto v = ParseInt(value)) field = *v;
}

}  // namespace

// The digit run is measured first and text behind it is ignored: "200\r\nicy-pub:0" gives 200,
// while "-" has no digits and gives nothing. The sign is taken by hand because from_chars accepts
// no plus.
std::optional<int32_t> ParseInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  const char* end = first;
  while (end != last && std::isdigit(static_cast<unsigned char>(*end))) ++end;
  if (end == first) return std::nullopt;
  auto [ptr, ec] = std::from_chars(first, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  if (negative) value = -value;
  // Reading into 64 bits lets 99999999999 parse and then be refused here instead of wrapping.
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<int32_t> FindHttpStatusCode(const std::string& text) {
  const size_t http = text.find("HTTP");
  if (http == std::string::npos) return std::nullopt;
  size_t pos = text.find(' ', http);
  if (pos == std::string::npos) return std::nullopt;
  while (pos < text.size() && text[pos] == ' ') ++pos;  // empty fields are skipped
  if (pos >= text.size()) return std::nullopt;
  const size_t end = text.find(' ', pos);
  return ParseInt(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
}

bool IsHttpResponseValid(InternetServerType type, const std::string& text) {
  if (auto code = FindHttpStatusCode(text); code && *code >= 200 && *code <= 299) return true;
  return type == Shoutcast && (text.find("OK2") != std::string::npos ||
                               text.find("ICY 200 OK") != std::string::npos);
}

std::string& TrimLeft(std::string& s, char ch) {
  s.erase(0, std::min(s.size(), s.find_first_not_of(ch)));
  return s;
}

std::string& TrimRight(std::string& s, char ch) {
  const size_t last = s.find_last_not_of(ch);
  s.erase(last == std::string::npos ? 0 : last + 1);
  return s;
}

std::string& Trim(std::string& s, char ch) { return TrimLeft(TrimRight(s, ch), ch); }

// Returns the part before the next ch and moves pos behind it: "k=v;x" with ';' gives "k=v" and
// pos 4. The next call finds no ';', so it returns an empty string and leaves pos at 4.
std::string Substring(const std::string& s, char ch, unsigned long& pos) {
  if (pos >= s.size()) return {};
  const size_t found = s.find(ch, pos);
  if (found == std::string::npos) return {};
  std::string part = s.substr(pos, found - pos);
  pos = found + 1;
  return part;
}

int64_t ResponseHeader::ReadHeader(InternetServerType type, const char* data, unsigned long size) {
  if (_complete || _overflowed || data == nullptr) return 0;
  const std::string piece(data, size);
  // _taken stays 0 after a refused piece, so the next piece is judged afresh as a first one.
  if (_taken == 0) {
    _valid = IsHttpResponseValid(type, piece);
    if (!_valid) return 0;
  }
  const size_t old = _text.size();
  _text += piece;
  // The terminator may straddle two pieces: look back over the last three bytes taken.
  const size_t end = _text.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
  if (end == std::string::npos) {
    if (_text.size() > kMaxHeaderBytes) {
      _overflowed = true;
      _text.clear();
    }
    _taken = _text.size();
    return 0;
  }
  _text.resize(end);
  _taken = _text.size();
  _statusCode = FindHttpStatusCode(_text).value_or(0);
  _ParseFields();
  _DeriveValues();
  _complete = true;
  // The body starts at end + 4. With 34 bytes held, a piece of 5 and the terminator at 32, 34 + 5
  // - 36 = 3 bytes follow the header.
  return static_cast<int64_t>(old + size - (end + 4));
}

void ResponseHeader::Reset() { *this = ResponseHeader(); }

void ResponseHeader::_ParseFields() {
  unsigned long pos = 0;
  // The terminator was cut off, so a line end is added to close the last line; each find below
  // then succeeds.
  const std::string text = _text + "\r\n";
  while (pos < text.size()) {
    const size_t eol = text.find("\r\n", pos);
    std::string line = Lower(text.substr(pos, eol - pos));
    pos = eol + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    if (Trim(name, ' ').empty()) continue;
    std::string value = line.substr(colon + 1);
    _fields[name] = Trim(value, ' ');
  }
}

void ResponseHeader::_DeriveValues() {
  // The map is walked in name order, not in order of arrival, and a later name overwrites an
  // earlier one: "ice-audio-info" replaces the value of "channels", and "icy-br" then replaces its
  // bit rate.
  for (const auto& [name, value] : _fields) {
    if (name == "channels") {
      SetInt(value, _info.channels);
    } else if (name == "content-type") {
      if (value == "audio/aac" || value == "audio/aacp") _streamType = AudioCodecAAC;
      if (value == "audio/mpeg") _streamType = AudioCodecMP3;
    } else if (name == "ice-audio-info") {
      for (const std::string& part : fs::SplitPath(value, ';')) {
        const std::vector<std::string> kv = fs::SplitPath(part, '=');
        if (kv.size() != 2) continue;
        if (kv[0] == "ice-samplerate" || kv[0] == "samplerate") SetInt(kv[1], _info.sample_rate);
        if (kv[0] == "ice-bitrate" || kv[0] == "bitrate") SetInt(kv[1], _info.bit_rate);
        if (kv[0] == "ice-channels" || kv[0] == "channels") SetInt(kv[1], _info.channels);
      }
    } else if (name == "icy-br") {
      SetInt(value, _info.bit_rate);
    } else if (name == "icy-description") {
      _icyDescription = value;
    } else if (name == "icy-genre") {
      _icyGenre = value;
    } else if (name == "icy-name") {
      _icyName = value;
    } else if (name == "icy-url") {
      _icyUrl = value;
    } else if (name == "icy-metaint") {
      // Without the sign test, -4 would be cast to 4294967292.
      if (auto v = ParseInt(value); v && *v >= 0) _info.meta_interval = static_cast<uint32_t>(*v);
    } else if (name == "icy-pub") {
      if (auto v = ParseInt(value)) _icyPub = *v != 0;
    } else if (name == "samplerate") {
      SetInt(value, _info.sample_rate);
    } else if (name == "server") {
      _server = value;
    }
  }
}

}  // namespace media
