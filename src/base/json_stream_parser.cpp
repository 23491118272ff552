#include "base/json_stream_parser.h"

#include <cstring>
#include <cwchar>
#include <exception>
#include <new>

#include "base/network_encoder.h"
#include "base/process_heap.h"
#include "base/utfconv.h"

namespace JSON {

namespace {
// A tree this large leaves enough free pages behind to hand them back at once.
constexpr uint64_t kReturnAfterBytes = 16u << 20;
}  // namespace

StreamParser::StreamParser(Network::INetworkEncoder* decoder, size_t maxTextSize)
    : _decoder(decoder),
      _maxTextSize(maxTextSize),
      _builder(&_value),
      _parser(std::make_unique<Parser>(&_builder)) {}

StreamParser::~StreamParser() {
  _value.Clear();
  _parser->Reset();
}

ErrInfo StreamParser::SetUtf8Stream(const char* data, size_t size) {
  _next = data;
  _left = size;
  return ErrInfo(__func__, __FILE__, __LINE__);
}

void StreamParser::_Keep(ErrInfo& err, const ErrInfo& failure) {
  if (err.IsOk()) err = failure;  // only the first failure reaches the caller
}

const Value* StreamParser::GetValue(ErrInfo& err) {
  while (_left > 0) {
    const char* zero = static_cast<const char*>(std::memchr(_next, 0, _left));
    size_t chunk = zero ? static_cast<size_t>(zero - _next) : _left;
    if (!_dropping && chunk > _maxTextSize - _buffer.size()) {
      // A peer that never sends the zero byte must not make the buffer grow without bound.
      std::string().swap(_buffer);
      _dropping = true;
      ErrInfo tooLong(__func__, __FILE__, __LINE__);
      _Keep(err, tooLong.SetErrorDirect(L"JSON text exceeds the maximum size"));
    }
    if (!_dropping) _buffer.append(_next, chunk);
    _next += chunk;
    _left -= chunk;
    if (!zero) return nullptr;  // the text continues in a later input

    ++_next;  // past the zero byte
    --_left;
    if (_dropping) {
      _dropping = false;
      continue;
    }
    if (_FinishText(err)) return &_value;
  }
  return nullptr;
}

// Decodes, converts and parses the buffered text; the buffer is empty afterwards, also when the
// conversion throws.
bool StreamParser::_FinishText(ErrInfo& err) {
  _refused = false;
  if (_decoder) {
    std::string received;
    received.swap(_buffer);
    ErrInfo decoded = _decoder->Decode(received, _buffer);
    if (!decoded.IsOk()) {
      _buffer.clear();
      _Keep(err, decoded);
      return false;
    }
  }
  size_t size = 0;
  try {
    size = text::CheckUTF8(_buffer.data(), _buffer.size());
  } catch (...) {
    _buffer.clear();
    throw;
  }
  // Parsed straight from the bytes: the same result as the wide text, without a wide copy.
  ErrInfo parsed = _ProcessCheckedUtf8(_buffer.data(), _buffer.data() + size);
  _buffer.clear();
  if (parsed.IsOk()) return true;
  _Keep(err, parsed);
  return false;
}

ErrInfo StreamParser::ProcessText(const wchar_t* text) {
  ErrInfo result(__func__, __FILE__, __LINE__);
  _parser->Reset();  // also resets the builder
  _value.Clear();
  _refused = false;
  bool ok = false;
  try {
    _parser->Feed(text, text + std::wcslen(text));
    if (!_parser->IsError() && !_parser->IsFinalState()) _parser->ParseEndStream();
    ok = !_parser->IsError() && _parser->IsFinalState();
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) _Failed(result);
  return result;
}

ErrInfo StreamParser::_ProcessCheckedUtf8(const char* begin, const char* end) {
  ErrInfo result("ProcessText", __FILE__, __LINE__);  // the record callers have always seen
  _parser->Reset();  // also resets the builder
  _value.Clear();
  _refused = false;
  if (!_parser->_ParseCheckedUtf8(begin, end)) _Failed(result);
  return result;
}

void StreamParser::_Failed(ErrInfo& result) {
  _refused = !_builder.Refusal().empty();
  if (_refused) result.SetErrorDirect("JSON text refused: " + _builder.Refusal());
  else result.SetErrorDirect(L"Parse error");
  ReleaseValue();
}

void StreamParser::SetTreeBounds(uint64_t maxTreeBytes, std::shared_ptr<TreeAccount> account) {
  _builder.SetBounds(maxTreeBytes, std::move(account));
}

void StreamParser::ReleaseValue() {
  const uint64_t held = _builder.TreeBytes();
  _parser->Reset();  // also resets the builder, which gives the bytes back
  _value.Clear();
  if (held >= kReturnAfterBytes) cmn::ReturnFreedMemory();
}

int StreamParser::ProcessCharacter(wchar_t ch) {
  try {
    _parser->Parse(static_cast<unsigned int>(ch));
  } catch (const Exception&) {
    return 1;
  }
  if (_parser->IsError()) return 1;
  return _parser->IsFinalState() ? 2 : 0;
}

namespace Factory {

std::unique_ptr<IStreamParser> CreateStreamParser(Network::INetworkEncoder* decoder, size_t maxTextSize) {
  try {
    return std::make_unique<StreamParser>(decoder, maxTextSize);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace Factory
}  // namespace JSON
