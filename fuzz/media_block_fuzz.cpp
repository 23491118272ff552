// Feeds one input to the element block reader, and its bytes as category paths to a small
// tree. Property: nothing throws or crashes, and an accepted block written, read and written
// again gives the same text (doubles to rounding), for times and sample counts a double holds
// exactly.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/json_value.h"
#include "media/element/media_elems_block.h"
#include "media/element/user_attribute.h"
#include "media_json_compare.h"

namespace {

// Beyond 2^50 a count of milliseconds or samples does not survive its time in seconds.
constexpr double kExact = 1125899906842624.0;

bool SmallInteger(const JSON::Value* v) {
  return v == nullptr || v->Type() != JSON::Integer ||
         std::fabs(static_cast<double>(static_cast<long>(*v))) < kExact;
}

// The counts of an element entry's marking.
bool EntryExact(const JSON::Value& entry) {
  if (!SmallInteger(entry.Find(L"SmplRealSize"))) return false;
  bool exact = true;
  if (const JSON::Value* fono = entry.Find(L"FONO_INFO"); fono && fono->Type() == JSON::Object)
    fono->EnumSubObjects([&](const std::wstring&, const JSON::Value& v) {
      exact = exact && SmallInteger(&v);
    });
  return exact;
}

bool BlockExact(const JSON::Value& block) {
  for (const wchar_t* key : {L"Time", L"Size", L"RealBlockSize", L"DeltaTimeMin", L"DeltaTimeMax"})
    if (!SmallInteger(block.Find(key))) return false;
  const JSON::Value* elems = block.Find(L"ELEM");
  if (elems == nullptr) return true;
  if (elems->Type() == JSON::Object) return EntryExact(*elems);
  for (size_t i = 0; i < elems->ArraySize(); ++i)
    if (!EntryExact((*elems)[i])) return false;
  return true;
}

// The library's fatal-signal handler takes over from libFuzzer's: say what differed first.
[[noreturn]] void Fail(const JSON::Value& first, const JSON::Value& second) {
  std::fprintf(stderr, "block round trip differs:\n%ls\n%ls\n", first.GetString().c_str(),
               second.GetString().c_str());
  std::fflush(stderr);
  std::abort();
}

void CheckBlock(const JSON::Value& json) {
  media::MediaElemsBlock block;
  const bool accepted = block.SetFromJson(json);
  JSON::Value first;
  block.GetToJson(first);
  first.GetString();  // throws if the writer left an undefined member
  if (!accepted || !BlockExact(first)) return;
  media::MediaElemsBlock back;
  JSON::Value second;
  const bool again = back.SetFromJson(first);
  back.GetToJson(second);
  if (!again || !fuzz_media::Same(first, second)) Fail(first, second);
}

void CheckPaths(const std::string& bytes) {
  media::Category music(L"Music", media::PhonoElemTypeMusic);
  media::Category rock(L"Rock", media::PhonoElemTypeMusic);
  rock.Add(media::Category(L"Classic Rock", media::PhonoElemTypeMusic));
  music.Add(rock);
  music.Add(media::Category(L"", media::PhonoElemTypeNews));
  const std::wstring path(bytes.begin(), bytes.end());
  const media::Category* nearest = music.FindByPath(path, true);
  const media::Category* exact = music.FindByPath(path, false);
  if (nearest == nullptr || (exact != nullptr && exact != nearest)) std::abort();
  nearest->GetPath();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  CheckPaths(bytes);
  JSON::Value json;
  try {
    if (!JSON::Value::Parse(bytes, json)) return 0;
  } catch (const std::range_error&) {
    return 0;  // not UTF-8
  }
  CheckBlock(json);
  return 0;
}
