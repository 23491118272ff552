// Bytes as JSON into every data-model record. Beyond no crash: an accepted record written,
// read back and written again gives the same text; the settings-file decoder accepts only
// bytes that its text encodes back to.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/json_value.h"
#include "base/utfconv.h"
#include "dbmodel/cmn_settings.h"
#include "dbmodel/play_log.h"
#include "dbmodel/schedule.h"
#include "dbmodel/schedule_block.h"
#include "dbmodel/service_settings.h"

namespace {

using namespace VelmarDbServiceCommon;

template <class R>
void Check(const JSON::Value& in, R& record) {
  ErrInfo err = record.Deserialize(in);
  err.Silent();
  if (!err.IsOk()) return;
  JSON::Value first;
  record.Serialize(first).Silent();
  R again = record;
  if (!again.Deserialize(first).IsOk()) std::abort();
  JSON::Value second;
  again.Serialize(second).Silent();
  if (first.GetString() != second.GetString()) std::abort();
}

template <class R>
void Check(const JSON::Value& in) {
  R record;
  Check(in, record);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Europe/Berlin", 1);  // times in a zone with repeated and skipped hours
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::wstring text;
  if (DecodeSettingsText(bytes, text) && text::UTF16_UTF8(text) != bytes) std::abort();

  JSON::Value in;
  try {
    if (!JSON::Value::Parse(bytes, in)) return 0;
  } catch (const std::exception&) {
    return 0;  // not UTF-8
  }
  Check<BaseScheduleBlock>(in);
  Check<ScheduleBlock>(in);
  Check<BeginEditBlockInfo>(in);
  Check<BeginEditBlockResult>(in);
  Check<EndEditBlockResult>(in);
  Check<BlockFilter>(in);
  Check<UniqueElemsFilter>(in);
  Check<BlockDdbFilter>(in);
  Check<ScheduleNetwork>(in);
  Check<Schedule>(in);
  Check<SchedulePattern>(in);
  Check<ElemPlayLogInfo>(in);
  Check<ServiceDbConfig>(in);
  Check<ServiceSettings>(in);
  Check<BinarySettings>(in);
  Check<TextSettings>(in);
  Check<DecroSettings>(in);
  Check<CommonSettings>(in);
  return 0;
}
