// json_parser.h
//
// JSON::Parser reads JSON text character by character and reports what it recognises as events
// to a JSON::IParserCallback; it builds nothing itself. Text may be fed in pieces as it arrives.
// The usual callback is JSON::ParsingBuilder (json_builder.h), which fills a JSON::Value.
//
//   JSON::Value doc;
//   JSON::ParsingBuilder builder(&doc);
//   JSON::Parser parser(&builder);
//   bool ok = parser.Parse(text, true);    // one complete value; the rest of the text is unread
//
// Grammar limits: a negative integer fits a signed 64-bit number, a positive one an unsigned
// 64-bit number (above 9223372036854775807 it is reported by its bit pattern, as the value
// stores unsigned numbers); fraction digits and exponent digits each fit a signed 64-bit
// number; nesting is at most 512 levels deep. A parser is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/json_value.h"

namespace Parse {

// A state machine fed one character at a time.
class IGenericCharParser {
 public:
  virtual ~IGenericCharParser() = default;
  virtual void Reset() = 0;
  virtual bool Parse(unsigned int ch) = 0;
  virtual bool ParseEndStream() = 0;
  virtual bool IsError() const = 0;
  virtual bool IsFinalState() const = 0;
};

}  // namespace Parse

namespace JSON {

enum ParseError_t : uint32_t {
  ParseError_None = 0,
  ParseError_ValueExpected = 1,
  ParseError_InvalidEndStreamChars = 2,
  ParseError_SquareBrackets = 3,
  ParseError_CommaOrSquareBracketExpected = 4,
  ParseError_CurlyBraces = 5,
  ParseError_KeyStringExpected = 6,
  ParseError_ColonExpected = 7,
  ParseError_CommaOrCurlyBraceExpected = 8,
  ParseError_InvalidStringChar = 9,
  ParseError_InvalidEscape = 10,
  ParseError_NumberDigitExpected = 11,
  ParseError_IntegerOverflow = 12,
  ParseError_FractionOverflow = 13,
  ParseError_ExponentOverflow = 14,
  ParseError_WrongNumberSyntax = 15,
  ParseError_InvalidComma = 16,
  ParseError_WrongLiteralChar = 17,
  ParseError_MisplacedBrace = 18,
  ParseError_UnclosedString = 19,
  ParseError_UnclosedNesting = 20,
  ParseError_NestingTooDeep = 21,
};

// Texts of the error codes, indexed by code.
extern const char* const json_err_vocab[22];
// The text of a code; "unidentified parser error" for an unknown one.
const char* ParseErrorText(ParseError_t code);

constexpr uint64_t max64val = 9223372036854775807ull;
constexpr uint64_t max64val_divby10 = 922337203685477580ull;
// Deeper text is refused: values stay shallow enough for recursive copy, write and destroy.
constexpr size_t kMaxNestingDepth = 512;

class IParserCallback {
 public:
  virtual ~IParserCallback() = default;
  virtual void Reset() = 0;
  virtual void SyntaxError(ParseError_t code) = 0;
  virtual void ObjectBegin() = 0;
  virtual void ObjectNext() = 0;  // a comma: another member follows
  virtual void ObjectEnd() = 0;
  virtual void ArrayBegin() = 0;
  virtual void ArrayNext() = 0;  // a comma: another element follows
  virtual void ArrayEnd() = 0;
  virtual void KeyStringBegin() = 0;
  virtual void KeyStringChar(unsigned int ch) = 0;
  virtual void KeyStringEnd() = 0;
  virtual void ValueStringBegin() = 0;
  virtual void ValueStringChar(unsigned int ch) = 0;
  virtual void ValueStringEnd() = 0;
  virtual void ValueLiteral(LiteralValue_t literal) = 0;
  virtual void ValueNumberInt(long value) = 0;
  virtual void ValueNumberDbl(double value) = 0;
};

class IParser : public Parse::IGenericCharParser {
 public:
  virtual void SetCallback(IParserCallback* callback) = 0;
  virtual IParserCallback* GetCallback() const = 0;
  virtual ParseError_t GetLastError() const = 0;
};

class ParsingBuilder;

class Parser final : public IParser {
 public:
  enum ParserNestingType : uint32_t { Nesting_Object = 1, Nesting_Array = 2 };
  struct ParserNestingState {
    ParserNestingType type;
    uint32_t count;  // values completed in this container so far
  };

  explicit Parser(IParserCallback* callback);

  void Reset() override;
  bool Parse(unsigned int ch) override;
  bool ParseEndStream() override;
  bool IsError() const override { return _error; }
  bool IsFinalState() const override { return _step == Step::FinalState; }
  void SetCallback(IParserCallback* callback) override;
  IParserCallback* GetCallback() const override { return _callback; }
  ParseError_t GetLastError() const override { return _lastError; }

  // Feeds the text up to its first U+0000. True once a complete value is read (the rest is
  // left unread), or, without final, when the text may continue; false on an error, also when
  // the callback throws.
  bool Parse(const std::wstring& text, bool final);

  // Feeds characters until the range ends, an error is reported or a complete value is read;
  // returns the position after the last character used. Callback exceptions pass through.
  const wchar_t* Feed(const wchar_t* begin, const wchar_t* end);

 private:
  enum class Step : uint8_t {
    ExpectBomChar,
    ExpectValue,
    ArrayExpectValue,
    ArrayExpectValueSeparator,
    ObjectExpectKey,
    ObjectExpectKeySeparator,
    ObjectExpectValueSeparator,
    StringNextChar,
    StringEscapeChar,
    StringEscapeDigits,
    Literal_null,
    Literal_true,
    Literal_false,
    NumberExpectIntDigit,
    NumberExpectDot,
    NumberRemIntDigits,
    NumberFracDigits,
    NumberExpoDigits,
    FinalState,
  };

  friend class Value;
  friend class StreamParser;

  // UTF-8 whose every sequence is complete and valid, straight into the tree builder (no wide
  // copy of the text); as Parse(text, true) otherwise.
  bool _ParseCheckedUtf8(const char* begin, const char* end);
  bool _Finish(bool final);
  template <class Callback, class Char>
  const Char* _Run(Callback& cb, const Char* p, const Char* end);
  template <class Callback>
  void _Error(Callback& cb, ParseError_t code);
  template <class Callback>
  void _StartValue(Callback& cb, uint32_t ch);
  template <class Callback>
  bool _BeginNesting(Callback& cb, ParserNestingType type);
  template <class Callback>
  bool _EndNesting(Callback& cb, ParserNestingType type);
  template <class Callback>
  void _NextValueOrObject(Callback& cb);
  template <class Callback>
  void _NumberEndToken(Callback& cb, uint32_t ch);
  template <class Callback>
  void _ReportNumber(Callback& cb);
  template <class Callback>
  void _Literal(Callback& cb, uint32_t ch, const char* word, LiteralValue_t literal);
  template <class Callback>
  void _PassChar(Callback& cb, uint32_t ch);
  template <class Callback, class Char>
  static void _PassChars(Callback& cb, bool key, const Char* begin, const Char* end);
  static void _PassChars(ParsingBuilder& cb, bool key, const wchar_t* begin, const wchar_t* end);
  static void _PassChars(ParsingBuilder& cb, bool key, const char* begin, const char* end);
  void _EndValue();
  void _ClearNumber();
  double _ComposeDouble() const;

  IParserCallback* _callback = nullptr;
  ParsingBuilder* _builder = nullptr;  // the callback when it is a builder: no virtual calls
  Step _step = Step::ExpectBomChar;
  uint32_t _counter = 0;
  std::vector<ParserNestingState> _stack;
  uint64_t _intPart = 0;
  uint64_t _fraction = 0;
  uint64_t _exponent = 0;
  uint64_t _fractionDigits = 0;
  uint64_t _exponentDigits = 0;
  bool _negative = false;
  bool _negativeExponent = false;
  uint32_t _escape = 0;
  bool _inKey = false;
  bool _error = false;
  ParseError_t _lastError = ParseError_None;
};

// A new parser in its initial state, or null when it cannot be made.
std::unique_ptr<IParser> CreateParser(IParserCallback* callback);

}  // namespace JSON
