/*
 * Reads JSON text character by character with a state machine and reports keys, values and nesting
 * to a callback. Feed picks the callback's type once per call; _Run then switches on _step for
 * each character, so wide text may arrive in pieces split at any point. The stack of open arrays
 * and objects, each with a count of its finished values, decides what may follow a value. A number
 * has no closing character, so it is reported only when the next character or the end mark
 * arrives. After an error or a finished text, Reset must come before the next text.
 */
#include "base/json_parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <exception>
#include <limits>
#include <new>

#include "base/json_builder.h"
#include "base/utfconv.h"

namespace JSON {

// ParseErrorText indexes this table by error code, so the order of the texts has to follow the
// codes.
const char* const json_err_vocab[22] = {
    "no error",
    "value expected",
    "invalid end stream chars",
    "mismatch or unclosed square brackets",
    "comma or right square bracket expected",
    "mismatch or unclosed curly braces",
    "key string expected",
    "colon separator expected",
    "comma or right curly brace expected",
    "invalid character in string",
    "invalid escape sequence in string",
    "number digit expected",
    "integer digits overflow",
    "fractional digits overflow",
    "exponent digits overflow",
    "wrong number syntax",
    "invalid comma character",
    "wrong literal character",
    "misplaced extra brace or bracket",
    "unclosed string",
    "unclosed/missing brace or bracket",
    "nesting too deep",
};

const char* ParseErrorText(ParseError_t code) {
  // The comparison is unsigned, so a negative code also counts as past the end and gets the
  // fallback text.
  if (code < sizeof(json_err_vocab) / sizeof(json_err_vocab[0])) return json_err_vocab[code];
  return "unidentified parser error";
}

namespace {

// Character classes of the ASCII range; everything above U+007F is class 23.
enum : uint8_t {
  kEnd = 0,
  kControl = 1,
  // kTab to kSpace must stay consecutive, because IsSpace tests them as one range.
  kTab = 2,
  kLineFeed = 3,
  kCarriageReturn = 4,
  kSpace = 5,
  kQuote = 6,
  kColon = 7,
  kSolidus = 8,
  kBackslash = 9,
  kComma = 10,
  kFullStop = 11,
  kPlus = 12,
  kMinus = 13,
  kLeftBracket = 14,
  kRightBracket = 15,
  kLeftBrace = 16,
  kRightBrace = 17,
  kZero = 18,
  kDigit = 19,
  // Only capital A to F get this class. Small letters are all kLetter, which lets the f of false
  // reach the literal branch of _StartValue.
  kHexLetter = 20,
  kLetter = 21,
  kOther = 22,
  kAbove = 23,
};

struct ClassTable {
  uint8_t cls[128];
  constexpr ClassTable() : cls() {
    for (int c = 0; c < 128; ++c) {
      uint8_t k = kOther;
      // The order of the tests matters: tab, line feed and carriage return must be picked out
      // before the test for c < 0x20, which would make them control characters instead of
      // whitespace.
      if (c == 0) k = kEnd;
      else if (c == '\t') k = kTab;
      else if (c == '\n') k = kLineFeed;
      else if (c == '\r') k = kCarriageReturn;
      else if (c < 0x20) k = kControl;
      else if (c == ' ') k = kSpace;
      else if (c == '"') k = kQuote;
      else if (c == ':') k = kColon;
      else if (c == '/') k = kSolidus;
      else if (c == '\\') k = kBackslash;
      else if (c == ',') k = kComma;
      else if (c == '.') k = kFullStop;
      else if (c == '+') k = kPlus;
      else if (c == '-') k = kMinus;
      else if (c == '[') k = kLeftBracket;
      else if (c == ']') k = kRightBracket;
      else if (c == '{') k = kLeftBrace;
      else if (c == '}') k = kRightBrace;
      else if (c == '0') k = kZero;
      else if (c >= '1' && c <= '9') k = kDigit;
      else if (c >= 'A' && c <= 'F') k = kHexLetter;
      else if ((c >= 'G' && c <= 'Z') || (c >= 'a' && c <= 'z')) k = kLetter;
      cls[c] = k;
    }
  }
};

constexpr ClassTable kClassTable;

// The comparison guards the table, which has entries for 0 to 127 only.
inline uint8_t ClassOf(uint32_t ch) { return ch < 128 ? kClassTable.cls[ch] : uint8_t{kAbove}; }
inline bool IsSpace(uint8_t cls) { return cls >= kTab && cls <= kSpace; }
// Unsigned subtraction makes one comparison enough: '/' is 47, and 47 - 48 wraps to a huge value
// that is not below 10.
inline bool IsDigit(uint32_t ch) { return ch - '0' < 10; }
inline bool IsSpaceChar(uint32_t ch) { return ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t'; }
// The character of a wide unit, or the byte of UTF-8 text (a multi-byte character's bytes are
// all above U+007F, so they classify as its code point does).
inline uint32_t Unit(wchar_t ch) { return static_cast<uint32_t>(ch); }
// Where char is signed, a direct cast would turn the byte 0xEF into 0xFFFFFFEF, and the byte-order
// mark would not be recognised.
inline uint32_t Unit(char ch) { return static_cast<unsigned char>(ch); }
// Leaves p on the last of a run of whitespace.
template <class Char>
inline void SkipSpaces(const Char*& p, const Char* end) {
  while (p + 1 != end && IsSpaceChar(Unit(p[1]))) ++p;
}
// A string character passed on as it is: no quote mark, backslash or control character.
inline bool IsPlain(uint32_t ch) { return ch >= 0x20 && ch != '"' && ch != '\\'; }

// Gives 0 to 15, or -1 for a character that is no hex digit. Each test relies on unsigned
// wrap-around; for 'c' the last one gives 99 - 97 + 10 = 12.
int HexValue(uint32_t ch) {
  if (ch - '0' < 10) return static_cast<int>(ch - '0');
  if (ch - 'A' < 6) return static_cast<int>(ch - 'A' + 10);
  if (ch - 'a' < 6) return static_cast<int>(ch - 'a' + 10);  // small letters are valid JSON too
  return -1;
}

// The largest magnitude of an integer part: a negative one down to -9223372036854775808; a
// positive one up to 18446744073709551615, kept by its bit pattern as unsigned 64-bit values
// are (the message records hold 64-bit stamps unsigned).
constexpr uint64_t kNegativeIntLimit = max64val + 1;
constexpr uint64_t kPositiveIntLimit = std::numeric_limits<uint64_t>::max();

// field = field * 10 + digit unless the result passes the limit.
bool Accumulate(uint64_t& field, uint32_t digit, uint64_t limit) {
  // Both tests come before the step they protect, so nothing wraps. With the limit
  // 18446744073709551615, a field of 1844674407370955161 passes and becomes 18446744073709551610;
  // then 5 still fits and 6 is refused. After that second refusal the field stays multiplied.
  if (field > limit / 10) return false;
  field *= 10;
  if (limit - field < digit) return false;
  field += digit;
  return true;
}

// Accumulates the run of digits that starts at p, counting them; p is left on the last digit
// used. False on overflow, with p on the digit that overflowed.
template <class Char>
bool DigitRun(const Char*& p, const Char* end, uint64_t& field, uint64_t* count, uint64_t limit) {
  // The caller must have checked that *p is a digit. The run also stops at the end of the buffer;
  // since the fields and _step persist, the next piece simply continues the same number.
  for (;;) {
    if (!Accumulate(field, Unit(*p) - '0', limit)) return false;
    // Leading zeros count too: the fraction digits 05 leave the field at 5 but the count at 2, and
    // the count is what places the decimal point later.
    if (count) ++*count;
    if (p + 1 == end || !IsDigit(Unit(p[1]))) return true;
    ++p;
  }
}

// The byte-order mark U+FEFF in UTF-8.
template <class Char>
bool IsUtf8Bom(const Char* p, const Char* end) {
  if constexpr (sizeof(Char) != 1) {
    return false;
  } else {
    // The three bytes must lie in the same buffer, as nothing remembers a mark that was only
    // partly seen.
    return end - p >= 3 && Unit(p[0]) == 0xEF && Unit(p[1]) == 0xBB && Unit(p[2]) == 0xBF;
  }
}

// Validation only: the parser without a callback.
struct NoCallback {
  // Feed instantiates _Run with this type as well, so a call newly made on callbacks there needs
  // an empty member here.
  void SyntaxError(ParseError_t) {}
  void ObjectBegin() {}
  void ObjectNext() {}
  void ObjectEnd() {}
  void ArrayBegin() {}
  void ArrayNext() {}
  void ArrayEnd() {}
  void KeyStringBegin() {}
  void KeyStringChar(unsigned int) {}
  void KeyStringEnd() {}
  void ValueStringBegin() {}
  void ValueStringChar(unsigned int) {}
  void ValueStringEnd() {}
  void ValueLiteral(LiteralValue_t) {}
  void ValueNumberInt(long) {}
  void ValueNumberDbl(double) {}
};

}  // namespace

// --- lifecycle --------------------------------------------------------------------------------

Parser::Parser(IParserCallback* callback) {
  _stack.reserve(32);
  SetCallback(callback);
}

// The callback is kept as a plain pointer and must outlive its use by the parser. If it is a
// ParsingBuilder, _builder points to the same object and Feed can hand over whole runs of
// characters; a null callback leaves both null, which means validation only. The parsing state is
// not touched.
void Parser::SetCallback(IParserCallback* callback) {
  _callback = callback;
  _builder = dynamic_cast<ParsingBuilder*>(callback);
}

// The only place here that clears _error. The callback is reset along with the parser, so that
// both start the next text from the beginning.
void Parser::Reset() {
  _step = Step::ExpectBomChar;
  _counter = 0;
  _stack.clear();
  _ClearNumber();
  _escape = 0;
  _inKey = false;
  _error = false;
  _lastError = ParseError_None;
  if (_callback) _callback->Reset();
}

std::unique_ptr<IParser> CreateParser(IParserCallback* callback) {
  try {
    return std::make_unique<Parser>(callback);
  } catch (const std::bad_alloc&) {
    // Covers both the parser object and the stack space its constructor reserves; the caller has
    // to test for null.
    return nullptr;
  }
}

// --- feeding ----------------------------------------------------------------------------------

const wchar_t* Parser::Feed(const wchar_t* begin, const wchar_t* end) {
  // The builder is tried first because _callback is set as well in that case, and the general
  // branch would pass its strings on one character at a time.
  if (_builder) return _Run(*_builder, begin, end);
  if (_callback) return _Run(*_callback, begin, end);
  NoCallback none;
  return _Run(none, begin, end);
}

// The result reflects the whole text so far: once an error is set, later calls also return false
// until Reset.
bool Parser::Parse(unsigned int ch) {
  wchar_t c = static_cast<wchar_t>(ch);
  Feed(&c, &c + 1);
  return !_error;
}

// A zero character serves as the end mark. It completes a pending number, turns an open string
// into an error and is accepted after a finished value.
bool Parser::ParseEndStream() {
  wchar_t c = 0;
  Feed(&c, &c + 1);
  return !_error;
}

bool Parser::Parse(const std::wstring& text, bool final) {
  try {
    const wchar_t* begin = text.c_str();
    // The text ends at its first zero character, even when the string object holds more after it.
    const wchar_t* end = begin + std::wcslen(begin);
    Feed(begin, end);
    return _Finish(final);
  } catch (const std::exception&) {
    // An exception, for instance one thrown by the callback, gives false without setting a parse
    // error, so _lastError does not explain this failure.
    return false;
  }
}

bool Parser::_ParseCheckedUtf8(const char* begin, const char* end) {
  try {
    // Cuts the bytes at the first zero, just as the wide Parse does with its text.
    const char* stop = static_cast<const char*>(std::memchr(begin, 0, static_cast<size_t>(end - begin)));
    // Only the builder accepts UTF-8 runs; for other callbacks the text is converted and goes
    // through the wide Parse, which calls _Finish itself.
    if (_builder) _Run(*_builder, begin, stop ? stop : end);
    else return Parse(text::UTF8_UTF16(std::string(begin, end)), true);
    return _Finish(true);
  } catch (const std::exception&) {
    return false;
  }
}

// Unfinished text is fine while more may follow. For a final text the end mark is sent first,
// since a lone 42 is still waiting for the character after its last digit; the mark reports it and
// moves to FinalState.
bool Parser::_Finish(bool final) {
  if (_error) return false;
  if (IsFinalState()) return true;
  if (!final) return true;
  if (!ParseEndStream()) return false;
  return IsFinalState();
}

// --- the steps --------------------------------------------------------------------------------

template <class Callback, class Char>
const Char* Parser::_Run(Callback& cb, const Char* p, const Char* end) {
  // Each case leaves p on the last character it used, and the ++p below the switch moves past it.
  // A new _step takes effect with the next character.
  while (p < end) {
    uint32_t ch = Unit(*p);
    switch (_step) {
      case Step::ExpectBomChar:
        // Set before the character is looked at, because _StartValue replaces the step when this
        // character already begins a value.
        _step = Step::ExpectValue;
        if (ch == 0xFEFF) break;
        if (IsUtf8Bom(p, end)) {
          // Skips two of the three bytes; the ++p after the switch takes the third.
          p += 2;
          break;
        }
        _StartValue(cb, ch);
        break;

      case Step::ExpectValue:
        if (IsSpaceChar(ch)) SkipSpaces(p, end);
        else _StartValue(cb, ch);
        break;

      case Step::ArrayExpectValue:
        if (IsSpaceChar(ch)) {
          SkipSpaces(p, end);
        } else if (ch == ']' && !_stack.empty() && _stack.back().count == 0) {
          // The count is 0 only while the array has no finished value, so [] closes here. In [1,]
          // it is 1, and the bracket goes to _StartValue, which reports that a value is expected.
          if (_EndNesting(cb, Nesting_Array)) cb.ArrayEnd();
        } else {
          _StartValue(cb, ch);
        }
        break;

      case Step::ArrayExpectValueSeparator: {
        uint8_t cls = ClassOf(ch);
        if (IsSpace(cls)) {
          SkipSpaces(p, end);
          break;
        }
        if (cls == kComma) {
          _step = Step::ArrayExpectValue;
          cb.ArrayNext();
        } else if (cls == kRightBracket) {
          if (_EndNesting(cb, Nesting_Array)) cb.ArrayEnd();
        } else {
          _Error(cb, ParseError_CommaOrSquareBracketExpected);
        }
        break;
      }

      case Step::ObjectExpectKey: {
        uint8_t cls = ClassOf(ch);
        if (IsSpace(cls)) {
          SkipSpaces(p, end);
          break;
        }
        if (cls == kQuote) {
          _inKey = true;
          _step = Step::StringNextChar;
          cb.KeyStringBegin();
        } else if (cls == kRightBrace && !_stack.empty() && _stack.back().count == 0) {
          // The same rule as for arrays: {} closes here, while in {"a":1,} the count is 1 and the
          // brace is reported as a missing key.
          if (_EndNesting(cb, Nesting_Object)) cb.ObjectEnd();
        } else {
          _Error(cb, ParseError_KeyStringExpected);
        }
        break;
      }

      case Step::ObjectExpectKeySeparator: {
        uint8_t cls = ClassOf(ch);
        if (IsSpace(cls)) {
          SkipSpaces(p, end);
          break;
        }
        // Members share this step with the outermost value; when the value ends, _EndValue finds
        // the way back from the stack.
        if (cls == kColon) _step = Step::ExpectValue;
        else _Error(cb, ParseError_ColonExpected);
        break;
      }

      case Step::ObjectExpectValueSeparator: {
        uint8_t cls = ClassOf(ch);
        if (IsSpace(cls)) {
          SkipSpaces(p, end);
          break;
        }
        if (cls == kComma) {
          _step = Step::ObjectExpectKey;
          cb.ObjectNext();
        } else if (cls == kRightBrace) {
          if (_EndNesting(cb, Nesting_Object)) cb.ObjectEnd();
        } else {
          _Error(cb, ParseError_CommaOrCurlyBraceExpected);
        }
        break;
      }

      case Step::StringNextChar: {
        if (IsPlain(ch)) {
          const Char* run = p;
          do {
            ++p;
          } while (p < end && IsPlain(Unit(*p)));
          _PassChars(cb, _inKey, run, p);
          // The string goes on in the next piece, with _step unchanged. Returning here avoids the
          // ++p below, which would step past the end.
          if (p == end) return p;
          // The character that ended the run is handled in this same pass, as a quote mark, a
          // backslash or an error.
          ch = Unit(*p);
        }
        if (ch == '"') {
          if (_inKey) {
            _inKey = false;
            _step = Step::ObjectExpectKeySeparator;
            cb.KeyStringEnd();
          } else {
            // A value string completes a value and is counted in its container; a key does not, so
            // it bypasses this call.
            _EndValue();
            cb.ValueStringEnd();
          }
        } else if (ch == '\\') {
          _escape = 0;
          _step = Step::StringEscapeChar;
        } else if (ch == 0) {
          // Zero is the end mark sent by ParseEndStream, hence an error of its own apart from
          // other control characters.
          _Error(cb, ParseError_UnclosedString);
        } else {
          _Error(cb, ParseError_InvalidStringChar);
        }
        break;
      }

      case Step::StringEscapeChar: {
        // 0xFFFFFFFF stands for "no character to pass on", either because four hex digits must
        // still follow or because the escape is wrong.
        uint32_t out;
        switch (ch) {
          case '"': case '/': case '\\': out = ch; break;
          case 'b': out = 0x08; break;
          case 'f': out = 0x0C; break;
          case 'n': out = 0x0A; break;
          case 'r': out = 0x0D; break;
          case 't': out = 0x09; break;
          case 'u':
            _escape = 0;
            _counter = 0;
            _step = Step::StringEscapeDigits;
            out = 0xFFFFFFFF;
            break;
          default:
            _Error(cb, ParseError_InvalidEscape);
            out = 0xFFFFFFFF;
            break;
        }
        if (out != 0xFFFFFFFF) {
          _step = Step::StringNextChar;
          _PassChar(cb, out);
        }
        break;
      }

      case Step::StringEscapeDigits: {
        int digit = HexValue(ch);
        if (digit < 0) {
          _Error(cb, ParseError_InvalidEscape);
          break;
        }
        _escape = _escape * 16 + static_cast<uint32_t>(digit);
        if (++_counter == 4) {
          _step = Step::StringNextChar;
          // The halves of a surrogate pair are not joined here: each escape is passed on as a
          // character of its own.
          _PassChar(cb, _escape);
        }
        break;
      }

      case Step::Literal_null: _Literal(cb, ch, "null", Null); break;
      case Step::Literal_true: _Literal(cb, ch, "true", True); break;
      case Step::Literal_false: _Literal(cb, ch, "false", False); break;

      case Step::NumberExpectIntDigit:
        if (ch == '0') {
          _step = Step::NumberExpectDot;
        } else if (IsDigit(ch)) {
          _intPart = ch - '0';
          _step = Step::NumberRemIntDigits;
        } else {
          _Error(cb, ParseError_NumberDigitExpected);
        }
        break;

      case Step::NumberExpectDot:
        // After a leading zero only a dot, an exponent or the end of the number is accepted. A
        // further digit, as in 01, goes to _NumberEndToken, which refuses it.
        if (ch == '.') _step = Step::NumberFracDigits;
        else if (ch == 'e' || ch == 'E') _step = Step::NumberExpoDigits;
        else if (ClassOf(ch) == kLetter) _Error(cb, ParseError_WrongNumberSyntax);
        else _NumberEndToken(cb, ch);
        break;

      case Step::NumberRemIntDigits:
        if (IsDigit(ch)) {
          // The limit depends on the sign because the negative range reaches one further than the
          // largest signed value.
          const uint64_t limit = _negative ? kNegativeIntLimit : kPositiveIntLimit;
          if (!DigitRun(p, end, _intPart, nullptr, limit)) _Error(cb, ParseError_IntegerOverflow);
        } else if (ch == '.') {
          _step = Step::NumberFracDigits;
        } else if (ch == 'e' || ch == 'E') {
          _step = Step::NumberExpoDigits;
        } else {
          _NumberEndToken(cb, ch);
        }
        break;

      case Step::NumberFracDigits:
        if (IsDigit(ch)) {
          if (!DigitRun(p, end, _fraction, &_fractionDigits, max64val)) _Error(cb, ParseError_FractionOverflow);
        } else if (ch == 'e' || ch == 'E') {
          // Catches a dot without digits, as in 1.e5; the count is tested because a fraction of 0
          // may also come from digits such as .00.
          if (_fractionDigits == 0) _Error(cb, ParseError_NumberDigitExpected);
          _step = Step::NumberExpoDigits;
        } else {
          if (_fractionDigits == 0) _Error(cb, ParseError_NumberDigitExpected);
          _NumberEndToken(cb, ch);
        }
        break;

      case Step::NumberExpoDigits:
        if (ch == '+') {
          // signs are taken wherever they stand among the exponent's digits
        } else if (ch == '-') {
          _negativeExponent = true;
        } else if (IsDigit(ch)) {
          if (!DigitRun(p, end, _exponent, &_exponentDigits, max64val)) _Error(cb, ParseError_ExponentOverflow);
        } else {
          if (_exponentDigits == 0) _Error(cb, ParseError_NumberDigitExpected);
          _NumberEndToken(cb, ch);
        }
        break;

      case Step::FinalState: {
        uint8_t cls = ClassOf(ch);
        // Reached when a later call brings more characters after the finished value; only
        // whitespace and the end mark are accepted.
        if (cls != kEnd && !IsSpace(cls)) _Error(cb, ParseError_InvalidEndStreamChars);
        break;
      }
    }
    ++p;
    // Stops right behind the character that completed the outermost value, so the returned pointer
    // tells the caller where it ended.
    if (_error || _step == Step::FinalState) return p;
  }
  return p;
}

// Only records the error and tells the callback. It does not leave the calling function, which
// must return by itself; _Run stops after the current character.
template <class Callback>
void Parser::_Error(Callback& cb, ParseError_t code) {
  _error = true;
  _lastError = code;
  cb.SyntaxError(code);
}

template <class Callback>
void Parser::_StartValue(Callback& cb, uint32_t ch) {
  switch (ClassOf(ch)) {
    case kTab: case kLineFeed: case kCarriageReturn: case kSpace:
      // Only the very first character of a text can be whitespace here, since the other steps skip
      // it before they call.
      return;
    case kQuote:
      _inKey = false;
      _step = Step::StringNextChar;
      cb.ValueStringBegin();
      return;
    case kMinus:
      // Must come before _negative is set, because it clears the sign too.
      _ClearNumber();
      _negative = true;
      _step = Step::NumberExpectIntDigit;
      return;
    case kZero:
      _ClearNumber();
      _step = Step::NumberExpectDot;
      return;
    case kDigit:
      _ClearNumber();
      _intPart = ch - '0';
      _step = Step::NumberRemIntDigits;
      return;
    case kLeftBracket:
      // The container is pushed before the callback hears of it, so a refused nesting produces no
      // begin event.
      if (!_BeginNesting(cb, Nesting_Array)) return;
      _step = Step::ArrayExpectValue;
      cb.ArrayBegin();
      return;
    case kLeftBrace:
      if (!_BeginNesting(cb, Nesting_Object)) return;
      _step = Step::ObjectExpectKey;
      cb.ObjectBegin();
      return;
    case kLetter:
      if (ch == 'n' || ch == 't' || ch == 'f') {
        // The first letter is already matched; _counter is the index of the next letter that
        // _Literal compares.
        _counter = 1;
        _step = ch == 'n' ? Step::Literal_null : ch == 't' ? Step::Literal_true : Step::Literal_false;
        return;
      }
      break;
    default:
      break;
  }
  _Error(cb, ParseError_ValueExpected);
}

template <class Callback>
bool Parser::_BeginNesting(Callback& cb, ParserNestingType type) {
  if (_stack.size() >= kMaxNestingDepth) {
    _Error(cb, ParseError_NestingTooDeep);
    return false;
  }
  _stack.push_back({type, 0});
  return true;
}

// Counts the finished value in its container and selects the separator step that fits. Without an
// open container it was the outermost value, and the text is complete.
void Parser::_EndValue() {
  if (_stack.empty()) {
    _step = Step::FinalState;
    return;
  }
  ParserNestingState& top = _stack.back();
  ++top.count;
  _step = top.type == Nesting_Object ? Step::ObjectExpectValueSeparator
                                     : Step::ArrayExpectValueSeparator;
}

template <class Callback>
bool Parser::_EndNesting(Callback& cb, ParserNestingType type) {
  // Possible after a lone number, as in 5], because the number steps see the closing bracket
  // themselves.
  if (_stack.empty()) {
    _Error(cb, ParseError_MisplacedBrace);
    return false;
  }
  if (_stack.back().type != type) {
    // The error names the kind of container that is still open: [1} reports the square brackets.
    _Error(cb, _stack.back().type == Nesting_Object ? ParseError_CurlyBraces : ParseError_SquareBrackets);
    return false;
  }
  // Popped first, so that _EndValue counts the closed container as one value of its parent.
  _stack.pop_back();
  _EndValue();
  return !_error;
}

// Does for a comma directly behind a number what the separator steps do after other values. A
// comma after a lone number, as in 5, has no container to continue and is an error.
template <class Callback>
void Parser::_NextValueOrObject(Callback& cb) {
  if (_stack.empty()) {
    _Error(cb, ParseError_InvalidComma);
  } else if (_stack.back().type == Nesting_Object) {
    _step = Step::ObjectExpectKey;
    cb.ObjectNext();
  } else {
    _step = Step::ArrayExpectValue;
    cb.ArrayNext();
  }
}

template <class Callback>
void Parser::_NumberEndToken(Callback& cb, uint32_t ch) {
  uint8_t cls = ClassOf(ch);
  if (cls == kEnd || IsSpace(cls)) {
    // Whitespace ends the number but leaves the separator still to come, so the usual separator
    // step follows.
    _EndValue();
    _ReportNumber(cb);
    if (cls == kEnd && !_stack.empty()) _Error(cb, ParseError_UnclosedNesting);
  } else if (cls == kComma || cls == kRightBracket || cls == kRightBrace) {
    // Counted directly instead of through _EndValue, as the step is chosen by the comma or bracket
    // handled next. Without the count, [1,] would be taken as closed properly.
    if (!_stack.empty()) ++_stack.back().count;
    // Reported before the comma or bracket is acted on, so the callback receives its events in the
    // order of the text.
    _ReportNumber(cb);
    if (cls == kComma) _NextValueOrObject(cb);
    else if (cls == kRightBracket && _EndNesting(cb, Nesting_Array)) cb.ArrayEnd();
    else if (cls == kRightBrace && _EndNesting(cb, Nesting_Object)) cb.ObjectEnd();
  } else {
    _Error(cb, ParseError_WrongNumberSyntax);
  }
}

template <class Callback>
void Parser::_ReportNumber(Callback& cb) {
  // Digits decide the form, not the value: 100 is reported as an integer, 1e2 and 1.0 as doubles.
  if (_fractionDigits == 0 && _exponentDigits == 0) {
    // Negating as unsigned avoids signed overflow for the magnitude 9223372036854775808. With a
    // 64-bit long, 18446744073709551615 arrives at the callback as -1, the same bits.
    uint64_t magnitude = _negative ? 0 - _intPart : _intPart;
    cb.ValueNumberInt(static_cast<long>(magnitude));
  } else {
    double value = _ComposeDouble();
    cb.ValueNumberDbl(_negative ? -value : value);
  }
}

template <class Callback>
void Parser::_Literal(Callback& cb, uint32_t ch, const char* word, LiteralValue_t literal) {
  if (_error) return;
  if (ch != static_cast<unsigned char>(word[_counter])) {
    _Error(cb, ParseError_WrongLiteralChar);
    return;
  }
  // The word is complete with its last letter and needs no look at the next character; in nullx
  // the x is judged by the step that follows.
  if (word[++_counter] == '\0') {
    _EndValue();
    cb.ValueLiteral(literal);
  }
}

template <class Callback, class Char>
void Parser::_PassChars(Callback& cb, bool key, const Char* begin, const Char* end) {
  static_assert(sizeof(Char) == sizeof(wchar_t), "UTF-8 text goes to the tree builder only");
  for (const Char* p = begin; p != end; ++p) {
    if (key) cb.KeyStringChar(static_cast<uint32_t>(*p));
    else cb.ValueStringChar(static_cast<uint32_t>(*p));
  }
}

// The builder takes a whole run of plain characters at once.
void Parser::_PassChars(ParsingBuilder& cb, bool key, const wchar_t* begin, const wchar_t* end) {
  cb._AppendChars(key, begin, end);
}

void Parser::_PassChars(ParsingBuilder& cb, bool key, const char* begin, const char* end) {
  cb._AppendUtf8(key, begin, end);
}

template <class Callback>
void Parser::_PassChar(Callback& cb, uint32_t ch) {
  if (_inKey) cb.KeyStringChar(ch);
  else cb.ValueStringChar(ch);
}

void Parser::_ClearNumber() {
  _intPart = 0;
  _fraction = 0;
  _exponent = 0;
  _fractionDigits = 0;
  _exponentDigits = 0;
  _negative = false;
  _negativeExponent = false;
}

// --- numbers ----------------------------------------------------------------------------------

namespace {

// These are the powers of ten that a double holds exactly; 10^23 is not one of them.
const double kExactPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Zeros kept between the integer part and the fraction's digits: far past the precision where
// the fraction can still decide the rounding, so it stays exact.
constexpr uint64_t kMaxInnerZeros = 1100;
// Decimal exponents beyond this give 0 or infinity whatever the at most 1200 digits are.
constexpr int64_t kExponentClamp = 1000000;

// 10^19 is the largest power of ten in 64 bits, which is why _ComposeDouble allows at most 19
// fraction digits on its short path.
const uint64_t kPow10[20] = {1ull,
                             10ull,
                             100ull,
                             1000ull,
                             10000ull,
                             100000ull,
                             1000000ull,
                             10000000ull,
                             100000000ull,
                             1000000000ull,
                             10000000000ull,
                             100000000000ull,
                             1000000000000ull,
                             10000000000000ull,
                             100000000000000ull,
                             1000000000000000ull,
                             10000000000000000ull,
                             100000000000000000ull,
                             1000000000000000000ull,
                             10000000000000000000ull};

// Needs 20 free places, the length of the largest 64-bit value. Writes no terminator and returns
// the end of the digits.
char* PutDigits(char* out, uint64_t value) { return std::to_chars(out, out + 20, value).ptr; }

// Reads "<digits>e<exponent>" with a correctly rounded conversion; out of range gives 0 or
// infinity.
double ReadDecimal(const char* begin, const char* end, int64_t digits, int64_t exponent) {
  double value = 0;
  auto result = std::from_chars(begin, end, value);
  if (result.ec == std::errc::result_out_of_range) {
    bool zero = digits == 1 && begin[0] == '0';
    // The conversion leaves value alone when out of range, so the place of the first digit
    // decides: 1e400 gives 0 + 400 > 0 and infinity, 25e-400 gives 1 - 400 and 0.
    value = !zero && digits - 1 + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return value;
}

}  // namespace

// The magnitude intPart.fraction x 10^exponent, correctly rounded.
double Parser::_ComposeDouble() const {
  // Clamping before the cast keeps the later sums and the negation far from the limits of int64_t.
  int64_t exponent = static_cast<int64_t>(std::min<uint64_t>(_exponent, kExponentClamp));
  if (_negativeExponent) exponent = -exponent;
  int64_t fractionDigits = static_cast<int64_t>(std::min<uint64_t>(_fractionDigits, kExponentClamp));

  // The digits as one 64-bit mantissa when they fit: the common case.
  uint64_t mantissa = _intPart;
  int64_t scale = exponent;
  bool fits = true;
  if (_fraction != 0) {
    // For 12.34e1 this gives 12 * 100 + 34 = 1234 with scale 1 - 2 = -1, thus 123.4. An overflow
    // leaves a wrapped mantissa behind, so the long path below starts again from _intPart.
    fits = fractionDigits <= 19 &&
           !__builtin_mul_overflow(mantissa, kPow10[fractionDigits], &mantissa) &&
           !__builtin_add_overflow(mantissa, _fraction, &mantissa);
    scale = exponent - fractionDigits;
  }
  if (fits) {
    // Exact operands and one rounding: mantissa up to 2^53 and a power of ten up to 10^22.
    if (mantissa <= (uint64_t(1) << 53) && scale >= -22 && scale <= 22) {
      double m = static_cast<double>(mantissa);
      // Divides for a negative scale because 10^-1 and the like have no exact double; multiplying
      // by them would round twice.
      return scale < 0 ? m / kExactPow10[-scale] : m * kExactPow10[scale];
    }
    // Room for 20 digits, the letter e and the 24 places offered to the exponent: 45 in all.
    char text[48];
    char* out = PutDigits(text, mantissa);
    const int64_t digits = out - text;
    *out++ = 'e';
    out = std::to_chars(out, out + 24, scale).ptr;
    return ReadDecimal(text, out, digits, scale);
  }

  // Otherwise the decimal text, read by a correctly rounded conversion.
  char text[20 + kMaxInnerZeros + 20 + 32];
  // Up to 20 integer digits, the capped zeros and 20 fraction digits precede the e; the last 32
  // places hold it and the 24 offered to the exponent.
  char* out = text;
  if (_fraction == 0) {
    out = PutDigits(out, _intPart);
  } else if (_intPart == 0) {
    // Leading zeros of the fraction go into the exponent alone: twenty zeros and then 123 make 23
    // digits, written as 123e-23.
    out = PutDigits(out, _fraction);
    exponent -= fractionDigits;
  } else {
    out = PutDigits(out, _intPart);
    char* fractionStart = out;
    char fractionText[20];
    char* fractionEnd = PutDigits(fractionText, _fraction);
    int64_t fractionLength = fractionEnd - fractionText;
    // Restores the zeros that the integer _fraction lost. For 1.00000000000000000005 there are 20
    // fraction digits but only one in the text of 5, so 19 zeros go in between.
    int64_t zeros = std::min<int64_t>(fractionDigits - fractionLength, kMaxInnerZeros);
    for (int64_t i = 0; i < zeros; ++i) *out++ = '0';
    for (const char* c = fractionText; c != fractionEnd; ++c) *out++ = *c;
    // Subtracts the places really written, so the value keeps its size even when the zeros were
    // capped; the example above becomes 100000000000000000005e-20.
    exponent -= out - fractionStart;
  }
  const int64_t digits = out - text;
  *out++ = 'e';
  out = std::to_chars(out, out + 24, exponent).ptr;
  return ReadDecimal(text, out, digits, exponent);
}

}  // namespace JSON
