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
// A builder and its target are used by the one thread that drives the parser.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json_parser.h"
#include "base/json_value.h"

namespace JSON {

class ParsingBuilder final : public IParserCallback {
 public:
  // A non-null target is cleared; it must outlive the builder.
  explicit ParsingBuilder(Value* target);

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

  Value* _current;  // the value the next scalar, object or array event fills; null before a key
  std::vector<ParsingBuilderStateStruct> _stack;
  std::wstring _key;
  // The elements of each open array, by how many arrays enclose it: filled here and moved into
  // an exactly sized vector when the array closes, so growing reallocates only these, which
  // are reused from one array to the next.
  std::vector<Value::Elements> _elements;
  size_t _openArrays = 0;
};

}  // namespace JSON
