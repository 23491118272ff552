// json_builder.h
//
// JSON::ParsingBuilder turns the events of a JSON::Parser into a JSON::Value tree, writing each
// event straight into the target value. Every problem, syntax errors included, is thrown as
// JSON::Exception; JSON::Parser::Parse(text, final) turns that into false. The simple way in is
// JSON::Value::Parse; components that parse many texts keep one parser and builder and reset them.
//
//   JSON::Value doc;
//   JSON::ParsingBuilder builder(&doc);
//   JSON::Parser parser(&builder);
//   parser.Parse(text, true);
//   parser.Reset();                         // also resets the builder and clears doc
//
// Duplicate keys keep the first member. Characters above U+FFFF are stored as surrogate pairs.
//
// A tree may cost many times its text: an array element of two bytes takes 50 to 150. A builder
// with bounds counts the bytes it allocates for the tree, before it allocates them, and refuses
// the text past its own bound or past a TreeAccount that builders of many connections share:
//
//   auto shared = std::make_shared<JSON::TreeAccount>(1 << 30);   // all trees at once
//   builder.SetBounds(256 << 20, shared);                          // this one's trees
//   if (!parser.Parse(text, true) && !builder.Refusal().empty()) ...  // refused for its size
//   parser.Reset();                                                // gives the bytes back
//
// A builder and its target are used by the one thread that drives the parser; an account is
// shared by any number of threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/json_parser.h"
#include "base/json_value.h"

namespace JSON {

// Tree bytes that builders hold at once, bounded (0: no bound).
class TreeAccount {
 public:
  explicit TreeAccount(uint64_t limit) : _limit(limit) {}
  // False, taking nothing, when the bytes do not fit.
  bool Take(uint64_t bytes);
  void Give(uint64_t bytes) { _held.fetch_sub(bytes); }
  uint64_t Held() const { return _held.load(); }
  uint64_t Limit() const { return _limit; }

 private:
  const uint64_t _limit;
  std::atomic<uint64_t> _held{0};
};

class ParsingBuilder final : public IParserCallback {
 public:
  // A non-null target is cleared; it must outlive the builder.
  explicit ParsingBuilder(Value* target);
  ~ParsingBuilder() override;
  ParsingBuilder(const ParsingBuilder&) = delete;
  ParsingBuilder& operator=(const ParsingBuilder&) = delete;

  void Reset() override;
  void Reset(Value* target);

  void SyntaxError(ParseError_t code) override;
  void ObjectBegin() override;
  void ObjectNext() override;
  void ObjectEnd() override { PopStack(); }
  void ArrayBegin() override;
  void ArrayNext() override;
  void ArrayEnd() override { PopStack(); }
  void KeyStringBegin() override { _key.clear(); }
  void KeyStringChar(unsigned int ch) override;
  void KeyStringEnd() override;
  void ValueStringBegin() override;
  void ValueStringChar(unsigned int ch) override;
  void ValueStringEnd() override {}
  void ValueLiteral(LiteralValue_t literal) override;
  void ValueNumberInt(long value) override;
  void ValueNumberDbl(double value) override;

  void PopStack();
  void AssertValueEmpty() const;

  // Between texts: the bounds of the next trees (0 and null: none).
  void SetBounds(uint64_t maxTreeBytes, std::shared_ptr<TreeAccount> account);
  // Bytes allocated for the tree since the last Reset, as counted.
  uint64_t TreeBytes() const { return _treeBytes; }
  // Why the last text was refused for its size; empty when it was not.
  const std::string& Refusal() const { return _refusal; }

 private:
  friend class Parser;

  struct ParsingBuilderStateStruct {
    Value* container;                // an open object or array
    std::unique_ptr<Value> discard;  // receives the value of a repeated key
  };

  // A run of plain string characters at once: the parser's fast path.
  void _AppendChars(bool key, const wchar_t* begin, const wchar_t* end);
  void _AppendUtf8(bool key, const char* begin, const char* end);  // checked UTF-8 only
  std::wstring& _CurrentString();
  ParsingBuilderStateStruct& _Top(const char* emptyText, ObjectType_t kind);

  void _CloseArray(Value& array, bool lastEmpty);
  // Counts bytes about to be allocated; throws past a bound.
  void _Charge(uint64_t bytes) {
    _treeBytes += bytes;
    if (_treeBytes > _allowed) _OverAllowed();
  }
  // Counts what a string or vector of `capacity` units reallocates to hold `needed`.
  void _ChargeGrowth(size_t capacity, size_t needed, size_t unit) {
    if (needed > capacity) _Charge((std::max(needed, 2 * capacity) - capacity) * unit);
  }
  void _OverAllowed();
  void _GiveBack();
  void _SetAllowed();

  Value* _current;  // the value the next scalar, object or array event fills; null before a key
  std::vector<ParsingBuilderStateStruct> _stack;
  std::wstring _key;
  // The elements of each open array, by how many arrays enclose it: filled here and moved into
  // an exactly sized vector when the array closes, so growing reallocates only these, which
  // are reused from one array to the next.
  std::vector<Value::Elements> _elements;
  size_t _openArrays = 0;

  uint64_t _treeBytes = 0;
  uint64_t _maxTreeBytes = 0;
  std::shared_ptr<TreeAccount> _account;
  uint64_t _taken = 0;             // from the account, for this tree
  uint64_t _allowed = UINT64_MAX;  // the count _Charge may reach before it looks at the bounds
  std::string _refusal;
};

}  // namespace JSON
