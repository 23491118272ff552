/*
 * Checks the JSON value type from outside: what each kind of value accepts, what it refuses and
 * with which exception text, and what it looks like afterwards. Inputs come from parsing short
 * literals or from assigning and indexing into an undefined value. Results are mostly compared as
 * generated text, which covers kind, content and member order in one check. Two helpers serve the
 * tests: one turns a thrown exception into a string, the other parses a literal and reports a
 * failure. The tests share no state, so they can run in any order.
 */
#include "base/json_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using JSON::Value;

// The text of the JSON::Exception that fn throws, or "no exception".
std::string Thrown(const std::function<void()>& fn) {
  try {
    // Only JSON::Exception is turned into text; an exception of another type passes through to the
    // calling test.
    fn();
  } catch (const JSON::Exception& e) {
    // Returning std::string copies the text before the exception object is destroyed at the end of
    // the handler.
    return e.what();
  }
  return "no exception";
}

// Uses EXPECT_TRUE because gtest's ASSERT macros return without a value and so don't fit a
// function that returns one. After a failed parse the test therefore goes on with whatever v
// holds.
Value Parsed(const wchar_t* text) {
  Value v;
  EXPECT_TRUE(Value::Parse(text, v)) << text;
  return v;
}

TEST(JsonValueTest, MisuseThrowsTheFixedTexts) {
  struct Case {
    const char* what;
    std::function<void()> fn;
    const char* text;
  };
  // These are const so that the rows below pick the const overloads of []: on a const value a
  // missing key throws, while on a non-const one it is inserted. The lambdas hold them by
  // reference, so they must outlive the loop at the end.
  const Value undefined;
  const Value empty = Parsed(L"{}");
  const Value y1 = Parsed(L"{\"y\":1}");
  const Value str = Parsed(L"\"s\"");
  const Value i70000 = Parsed(L"70000");
  const Value minus1 = Parsed(L"-1");
  const Value dbl = Parsed(L"2.5");
  const Value arr = Parsed(L"[1]");
  // Rows that change a value build it inside their own lambda, so no row affects another. Numeric
  // reads fail in two ways: the wrong kind (2.5 read as int) gives an access text, while the right
  // kind out of range (70000 against the int16_t maximum of 32767) gives an overflow text.
  const Case cases[] = {
      {"ObjectSize of undefined", [&] { undefined.ObjectSize(); }, "access array[] size for non-array object"},
      {"ArraySize of object", [&] { empty.ArraySize(); }, "access array[] size for non-array object"},
      {"Find on undefined", [&] { undefined.Find(L"x"); }, "access object{} item for non-object object"},
      {"const [] on undefined", [&] { undefined[L"x"]; }, "access object{} item for non-object object"},
      {"const [] on {}", [&] { empty[L"x"]; }, "access item in empty object{}"},
      {"const [] missing key", [&] { y1[L"x"]; }, "key not found in object{} for item access"},
      {"bool of string", [&] { (void)static_cast<bool>(str); }, "access numeric value for object with another type"},
      {"int of double", [&] { (void)static_cast<int>(dbl); }, "access 'int' value for object with another type"},
      {"short of 70000", [&] { (void)static_cast<short>(i70000); }, "overflow 'int16_t' value"},
      {"long of string", [&] { (void)static_cast<long>(str); }, "access 'int64_t' value for object with another type"},
      {"ushort of 70000", [&] { (void)static_cast<unsigned short>(i70000); }, "overflow 'uint16_t' value"},
      {"uint of -1", [&] { (void)static_cast<unsigned int>(minus1); }, "overflow 'uint32_t' value"},
      {"uint of double", [&] { (void)static_cast<unsigned int>(dbl); }, "access 'unsigned int' value for object with another type"},
      {"ulong of double", [&] { (void)static_cast<unsigned long>(dbl); }, "access 'uint64_t' value for object with another type"},
      {"double of string", [&] { (void)static_cast<double>(str); }, "access 'double' value for object with another type"},
      {"wstring of int", [&] { (void)static_cast<const std::wstring&>(minus1); }, "access 'wstring' value for non-string object"},
      {"negative index", [&] { arr[-1]; }, "access array[] element with negative index"},
      {"index of object", [&] { empty[0]; }, "access array[] element for non-array object"},
      {"index past end", [&] { arr[1u]; }, "index out of array bounds in array[] element access"},
      {"enumerate array", [&] { arr.EnumSubObjects([](const std::wstring&, const Value&) {}); }, "enumerate object{} items for non-object object"},
      {"GetMap of array", [&] { arr.GetMap(); }, "map access for a non-map object"},
      {"FindMultiKey a/", [&] { Parsed(L"{\"a\":{}}").FindMultiKey(L"a/", L'/'); }, "invalid key"},
      {"FindMultiKey empty", [&] { y1.FindMultiKey(L"", L'/'); }, "invalid key"},
      {"FindMultiKey through 5", [&] { Parsed(L"{\"a\":5}").FindMultiKey(L"a/b", L'/'); }, "access object{} item for non-object object"},
      {"non-const [] on int", [] { Value v; v = 1; v[L"a"]; }, "access object{} item for non-object object"},
      {"non-const index on string", [] { Value v; v = L"s"; v[0]; }, "access array[] element for non-array object"},
      {"non-const negative index", [] { Value v; v[-2]; }, "access array[] element with negative index"},
      {"SetType over int", [] { Value v; v = 1; v.SetType(JSON::Array); }, "invalid set type attempt; object already has another type"},
      {"SetTypeObject over array", [] { Value v; v[0] = 1; v.SetTypeObject(); }, "invalid set type attempt; object already has another type"},
      {"ClearArray of object", [] { Value v; v[L"a"] = 1; v.ClearArray(); }, "invalid clear array attempt; object is not an array"},
      {"DeleteAll of undefined", [] { Value v; v.DeleteAll(); }, "attempt to delete all content; must be object/array/string"},
      {"DeleteAll of int", [] { Value v; v = 5; v.DeleteAll(); }, "attempt to delete all content; must be object/array/string"},
      {"Delete key of int", [] { Value v; v = 5; v.Delete(L"x"); }, "attempt to delete subobject{} for non-object"},
      {"Delete index of undefined", [] { Value v; v.Delete(size_t{0}); }, "attempt to delete array element for non-array value"},
      {"Delete index past end", [] { Value v; v[0] = 1; v.Delete(size_t{1}); }, "index out of array bounds in array delete element"},
      {"DeleteMultiKey a/b on {a:5}", [] { Value v = Parsed(L"{\"a\":5}"); v.DeleteMultiKey(L"a/b", L'/'); }, "attempt to delete subobject{} for non-object"},
      {"SetArraySize of string", [] { Value v; v = L"s"; v.SetArraySize(2, JSON::Undefined); }, "invalid set type attempt; object already has another type"},
      {"At through int", [] { Value v; v[L"a"] = 1; v.At(L"a/b", L'/'); }, "access object{} item for non-object object"},
  };
  // A row that throws nothing yields "no exception" and fails the comparison. EXPECT lets the
  // remaining rows run, and the label tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(Thrown(c.fn), c.text) << c.what;
}

TEST(JsonValueTest, TypedReadsAndAssignments) {
  // One value is reused throughout, so the assignments also show that a new kind replaces the old
  // one.
  Value v;
  EXPECT_EQ(v.Type(), JSON::Undefined);
  v = JSON::Null;
  EXPECT_FALSE(static_cast<bool>(v));
  v = true;
  EXPECT_EQ(v.Type(), JSON::Literal);
  EXPECT_TRUE(static_cast<bool>(v));
  v = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(static_cast<bool>(v));  // NaN counts as true
  v = -1;
  // A read as unsigned long reinterprets the 64 bits, so -1 gives 2^64 - 1. The narrower unsigned
  // int read of -1 throws an overflow instead.
  EXPECT_EQ(static_cast<unsigned long>(v), 18446744073709551615ul);
  v = 9223372036854775808ul;  // stored by its bit pattern
  // 2^63 has only the top bit set, which as a signed 64-bit number is the minimum.
  EXPECT_EQ(static_cast<long>(v), std::numeric_limits<long>::min());
  EXPECT_EQ(static_cast<unsigned long>(v), 9223372036854775808ul);
  // The largest value that fits: the range check must accept the limit itself, and the
  // floating-point reads must convert a stored integer.
  v = static_cast<unsigned short>(65535);
  EXPECT_EQ(static_cast<unsigned short>(v), 65535);
  EXPECT_EQ(static_cast<double>(v), 65535.0);
  EXPECT_EQ(static_cast<float>(v), 65535.0f);
  // The lower limit of short, which must not count as overflow.
  v = -32768;
  EXPECT_EQ(static_cast<short>(v), -32768);
  v = L"text";
  EXPECT_EQ(static_cast<std::wstring_view>(v), L"text");
  v = std::wstring_view(L"view");
  EXPECT_EQ(static_cast<const std::wstring&>(v), L"view");

  Value obj;
  obj[L"a"][L"b"] = 1;
  obj = 2.5;  // a new kind drops the members
  EXPECT_EQ(Thrown([&] { (void)static_cast<int>(obj); }), "access 'int' value for object with another type");
  EXPECT_EQ(static_cast<double>(obj), 2.5);
}

TEST(JsonValueTest, AssigningFromOwnMemberKeepsTheMember) {
  Value v = Parsed(L"{\"a\":{\"b\":[1,2]},\"c\":\"x\"}");
  // The source lives inside the value being overwritten. Releasing the old members before taking
  // the source would read freed memory.
  v = v[L"a"];
  EXPECT_EQ(v.GetString(), L"{\"b\":[1,2]}");
  Value s = Parsed(L"{\"k\":\"long string value\"}");
  // The same hazard with a view: it points at characters owned by a member of s, which the
  // assignment drops.
  s = static_cast<std::wstring_view>(s[L"k"]);
  EXPECT_EQ(static_cast<std::wstring_view>(s), L"long string value");
}

TEST(JsonValueTest, BuildsStructureThroughIndexing) {
  Value v;
  // Non-const [] turns an undefined value into an object and inserts the missing key as undefined,
  // so the chain builds both levels.
  v[L"a"][L"b"] = 1;
  EXPECT_EQ(v.GetString(), L"{\"a\":{\"b\":1}}");

  Value arr;
  // Writing index 3 makes an array of 4 elements; the skipped 0 to 2 exist but stay undefined.
  arr[3] = 1;
  EXPECT_EQ(arr.ArraySize(), 4u);
  EXPECT_EQ(arr[0u].Type(), JSON::Undefined);
  arr[16] = 2;
  EXPECT_EQ(arr.ArraySize(), 17u);

  Value keyed;
  keyed[std::wstring(L"moved")] = 1;
  keyed[static_cast<const wchar_t*>(nullptr)] = 2;  // the empty key
  EXPECT_EQ(keyed.GetString(), L"{\"\":2,\"moved\":1}");

  Value ordered;
  ordered[L"b"] = 1;
  ordered[L"a"] = 2;
  ordered[L"B"] = 3;
  std::vector<std::wstring> keys;
  ordered.EnumSubObjects([&](const std::wstring& key, const Value&) { keys.push_back(key); });
  // Members are ordered by character code, not by insertion or alphabet: B is 0x42, a is 0x61, b
  // is 0x62.
  EXPECT_EQ(keys, (std::vector<std::wstring>{L"B", L"a", L"b"}));
  EXPECT_EQ(ordered.GetMap().size(), 3u);
  EXPECT_EQ(ordered.ObjectSize(), 3u);
}

TEST(JsonValueTest, LookupWithoutExceptions) {
  const Value v = Parsed(L"{\"a\":{\"b\":2},\"\":{\"k\":3}}");
  EXPECT_EQ(static_cast<int>(*v.Find(L"a")->Find(L"b")), 2);
  // A missing key gives null here, where const [] would throw. Find still throws when the value
  // itself is not an object.
  EXPECT_EQ(v.Find(L"x"), nullptr);
  EXPECT_EQ(Parsed(L"{}").Find(L"x"), nullptr);

  JSON::FindExResult found = v.FindEx(L"a");
  EXPECT_EQ(found.key, L"a");
  // Both lookups must return the address of the same stored member, not of a copy.
  EXPECT_EQ(found.value, v.Find(L"a"));
  EXPECT_EQ(v.FindEx(L"x").value, nullptr);
  EXPECT_EQ(Value().FindEx(L"x").value, nullptr);  // never throws

  EXPECT_EQ(static_cast<int>(*v.FindMultiKey(L"a/b", L'/')), 2);
  EXPECT_EQ(v.FindMultiKey(L"a/x", L'/'), nullptr);
  // A path that breaks off at a missing key gives null. One that runs into an existing non-object,
  // such as a/b on {"a":5}, throws.
  EXPECT_EQ(v.FindMultiKey(L"x/y", L'/'), nullptr);
  EXPECT_EQ(static_cast<int>(*v.FindMultiKey(L"/k", L'/')), 3);  // an empty segment names the key ""
}

TEST(JsonValueTest, AtCreatesThePath) {
  Value v;
  v.At(L"a/b/c", L'/') = 1;
  // The existing "a" is reused, so "b" from the first path must survive beside "d".
  v.At(L"a/d", L'/') = 2;
  v.At(L"", L'/') = 3;  // the member with the empty key
  EXPECT_EQ(v.GetString(), L"{\"\":3,\"a\":{\"b\":{\"c\":1},\"d\":2}}");
}

TEST(JsonValueTest, ChangesStructure) {
  Value v;
  // Nothing was there to remove, so the result is false, yet the call still changes the kind of
  // the value.
  EXPECT_FALSE(v.Delete(L"x"));
  EXPECT_EQ(v.Type(), JSON::Object);  // Delete made it an empty object

  Value d = Parsed(L"{\"d\":1}");
  // The missing "a" gives false and must not be created on the way: the size check below would
  // then find 1 member instead of 0.
  EXPECT_FALSE(d.DeleteMultiKey(L"a/b", L'/'));
  EXPECT_TRUE(d.DeleteMultiKey(L"d", L'/'));
  EXPECT_EQ(d.ObjectSize(), 0u);

  Value nested = Parsed(L"{\"a\":{\"b\":1,\"c\":2}}");
  EXPECT_TRUE(nested.DeleteMultiKey(L"a/b", L'/'));
  // The second attempt finds "a" but no longer "b", and reports false rather than throwing.
  EXPECT_FALSE(nested.DeleteMultiKey(L"a/b", L'/'));
  EXPECT_EQ(nested.GetString(), L"{\"a\":{\"c\":2}}");

  Value arr = Parsed(L"[1,2,3]");
  // The explicit size_t selects deletion by index; a bare 0 is also a null pointer constant and
  // could be taken for a key.
  arr.Delete(size_t{0});
  EXPECT_EQ(arr.GetString(), L"[2,3]");
  EXPECT_TRUE(arr.DeleteAll());
  // ArraySize throws for an object, so this also shows that the emptied value is still an array.
  EXPECT_EQ(arr.ArraySize(), 0u);

  Value grow = Parsed(L"[1]");
  // The given type applies to the added elements only; the existing 1 is untouched.
  grow.SetArraySize(3, JSON::Object);
  EXPECT_EQ(grow.GetString(), L"[1,{},{}]");
  Value shrink = Parsed(L"[1,2,3]");
  // Shrinking drops elements from the end and adds none, so the type has no effect on the result.
  shrink.SetArraySize(1, JSON::Undefined);
  EXPECT_EQ(shrink.GetString(), L"[1]");

  Value typed;
  typed.SetType(JSON::String);
  EXPECT_EQ(static_cast<std::wstring_view>(typed), L"");
  typed.SetType(JSON::String);  // same kind: no change, no throw
  // Clear goes back to undefined, whereas DeleteAll keeps the kind. That is why ClearArray can
  // then make an array of it, although it throws for an object.
  typed.Clear();
  EXPECT_EQ(typed.Type(), JSON::Undefined);
  typed.ClearArray();
  EXPECT_EQ(typed.ArraySize(), 0u);
  typed.SetTypeArray();  // keeps content
  EXPECT_EQ(typed.Type(), JSON::Array);
}

TEST(JsonValueTest, CopiesAreDeepAndMovesLeaveUndefined) {
  Value original = Parsed(L"{\"a\":[1,{\"b\":\"x\"}]}");
  Value copy(original);
  // The change is made two containers deep, so a copy sharing any level on that path would alter
  // the original too.
  copy[L"a"][1][L"b"] = L"changed";
  EXPECT_EQ(original.GetString(), L"{\"a\":[1,{\"b\":\"x\"}]}");
  Value moved(std::move(copy));
  // Reading the moved-from value is deliberate: it must be undefined, not merely unspecified.
  EXPECT_EQ(copy.Type(), JSON::Undefined);
  EXPECT_EQ(moved.GetString(), L"{\"a\":[1,{\"b\":\"changed\"}]}");
}

// Short keys are kept beside their member and long ones apart: both must order, compare, copy
// and come back alike, and a member must stay where it is while others come and go.
TEST(JsonValueTest, KeysOfEveryLengthAndStableMembers) {
  // Positions matter: the values stored below are the indexes, and later checks use entries 3 and
  // 4 by number. Several keys share the prefix abcdefg, so a comparison that stops early would
  // confuse them. The explicit length 9 keeps the embedded NUL and what follows it in the key.
  const std::vector<std::wstring> keys = {
      L"", L"a", L"abcdef", L"abcdefg", L"abcdefgh", L"abcdefghi", L"abcdefg\u00e9",
      std::wstring(L"ab\0cdefgh", 9), L"\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416",
      L"\xD83D\xDE00" L"x",  // a pair, as the parser stores it
      std::wstring(40, L'k'), L"B", L"abcdefgg"};
  const size_t n = keys.size();
  Value v;
  std::vector<Value*> members(n);
  for (size_t i = n; i-- > 0;) {  // inserted from the last, so most insertions go before others
    // The address is kept to be compared again after all later insertions, deletions and the final
    // move.
    members[i] = &v[keys[i]];
    *members[i] = static_cast<int>(i);
  }
  // The filler names are 7 or 8 characters long and sort among the real keys, so the tree is
  // rearranged around the members being watched.
  for (size_t i = 0; i < n; ++i) v[L"filler" + std::to_wstring(i)] = 0;
  for (size_t i = 0; i < n; ++i) EXPECT_TRUE(v.Delete(L"filler" + std::to_wstring(i)));

  std::vector<std::wstring> sorted = keys;
  std::sort(sorted.begin(), sorted.end());  // every character here is below 0x80000000
  std::vector<std::wstring> seen;
  v.EnumSubObjects([&](const std::wstring& key, const Value&) { seen.push_back(key); });
  EXPECT_EQ(seen, sorted);

  const Value copy(v);
  const Value::MemberMap map = v.GetMap();
  // Must hold before the loop, since map.at throws for a key that is absent.
  ASSERT_EQ(map.size(), n);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<int>(*members[i]), static_cast<int>(i));  // never moved
    EXPECT_EQ(v.Find(keys[i]), members[i]);
    EXPECT_EQ(v.FindEx(keys[i]).key, keys[i]);
    EXPECT_EQ(static_cast<int>(copy[keys[i]]), static_cast<int>(i));
    EXPECT_EQ(static_cast<int>(map.at(keys[i])), static_cast<int>(i));
  }
  // Differs from abcdefghi only in its ninth character, so a match on the first eight must not be
  // enough.
  EXPECT_EQ(v.Find(L"abcdefgh_"), nullptr);
  EXPECT_EQ(v.Find(L"abcdefg"), members[3]);

  const Value moved(std::move(v));
  // Moving hands over the members themselves, so addresses taken from v stay valid in the new
  // owner.
  EXPECT_EQ(moved.Find(keys[4]), members[4]);
  Value back;
  // The last stage sends all the keys through text and the parser. Equal output then means the
  // same keys, order and values.
  ASSERT_TRUE(Value::Parse(copy.GetString(), back));
  EXPECT_EQ(back.GetString(), moved.GetString());
}

TEST(JsonValueTest, ExceptionTextIsCutTo255Characters) {
  // 300 characters exceed the limit by 45; the comparison below fails if the text is cut anywhere
  // but at 255.
  std::string longText(300, 'x');
  JSON::Exception e(longText.c_str());
  EXPECT_EQ(std::string(e.what()), std::string(255, 'x'));
}

}  // namespace
