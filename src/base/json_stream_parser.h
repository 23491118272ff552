// json_stream_parser.h
//
// JSON::StreamParser reads the zero-terminated UTF-8 JSON texts of a connection: bytes are handed
// over as they arrive, the bytes of an unfinished text wait in a buffer for the next input, and
// each complete text is parsed into one JSON::Value.
//
//   auto parser = JSON::Factory::CreateStreamParser(nullptr);
//   parser->SetUtf8Stream(bytes, count);
//   ErrInfo err(__func__, __FILE__, __LINE__);
//   while (const JSON::Value* message = parser->GetValue(err)) Handle(*message);
//   // err holds the first failed text (it is skipped), if any
//
// A text longer than the size limit is dropped up to its zero byte and reported. Bad UTF-8
// raises std::range_error from GetValue after that text is dropped; the next call goes on.
// With tree bounds, a text whose tree would pass them fails with the reason instead of
// "Parse error"; a failed text keeps nothing of its tree, and ReleaseValue frees a value as
// soon as its user is done with it.
// One stream parser per connection, used by the thread that reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/err_info.h"
#include "base/json_builder.h"
#include "base/json_parser.h"
#include "base/json_value.h"

namespace Network {
class INetworkEncoder;
}

namespace JSON {

constexpr size_t kDefaultMaxTextSize = 64u << 20;

class IStreamParser {
 public:
  virtual ~IStreamParser() = default;
  // The input bytes are not copied: they must stay alive until GetValue has returned.
  virtual ErrInfo SetUtf8Stream(const char* data, size_t size) = 0;
  // The next parsed text, valid until the next call; null when the input is used up. Only the
  // first failure reaches err, and only when err holds no error yet.
  virtual const Value* GetValue(ErrInfo& err) = 0;
};

class StreamParser final : public IStreamParser {
 public:
  // decoder may be null; maxTextSize bounds the bytes buffered for one text.
  explicit StreamParser(Network::INetworkEncoder* decoder, size_t maxTextSize = kDefaultMaxTextSize);
  ~StreamParser() override;

  ErrInfo SetUtf8Stream(const char* data, size_t size) override;
  const Value* GetValue(ErrInfo& err) override;

  // Parses one wide text (up to its first U+0000) into the result value.
  ErrInfo ProcessText(const wchar_t* text);
  // Feeds one character: 0 more needed, 1 error, 2 a complete value.
  int ProcessCharacter(wchar_t ch);

  // Bounds of the trees of later texts (0 and null: none), as ParsingBuilder::SetBounds.
  void SetTreeBounds(uint64_t maxTreeBytes, std::shared_ptr<TreeAccount> account);
  // Frees the value GetValue returned and gives its bytes back; after a large one the thread's
  // free pages go back to the system.
  void ReleaseValue();
  // What the value being built or returned holds, as the builder counts it.
  uint64_t TreeBytes() const { return _builder.TreeBytes(); }
  // The last text failed because its tree passed a bound.
  bool LastTextRefused() const { return _refused; }

 private:
  bool _FinishText(ErrInfo& err);
  ErrInfo _ProcessCheckedUtf8(const char* begin, const char* end);  // as ProcessText
  // The record of a text that failed; its partial tree is freed.
  void _Failed(ErrInfo& result);
  static void _Keep(ErrInfo& err, const ErrInfo& failure);

  Network::INetworkEncoder* _decoder;
  const size_t _maxTextSize;
  Value _value;
  ParsingBuilder _builder;
  std::unique_ptr<Parser> _parser;
  std::string _buffer;
  bool _dropping = false;  // inside a text that passed the size limit
  bool _refused = false;
  const char* _next = nullptr;
  size_t _left = 0;
};

namespace Factory {

// A new stream parser, or null when it cannot be made.
std::unique_ptr<IStreamParser> CreateStreamParser(Network::INetworkEncoder* decoder,
                                                  size_t maxTextSize = kDefaultMaxTextSize);

}  // namespace Factory
}  // namespace JSON
