/*
 * Translates media types to and from their names and decides whether formats or codec parameters
 * match. The name table is shared by both lookups and exists only between the module's init and
 * term functions, so reading a type from JSON depends on the library being started.
 */
#include "media/format/media_format.h"

#include <typeinfo>

#include "media/internal/json_read.h"
#include "media/internal/modules.h"
#include "media/internal/names.h"

namespace media {

constinit cmn::EnumConvert<MediaType>* MediaTypeStringConvertor = nullptr;

const std::wstring& MediaTypeToName(MediaType type) {
  static const std::wstring kUndefined = L"Undefined";
  return impl::NameOf(MediaTypeStringConvertor, type, kUndefined);
}

MediaType MediaTypeByName(const std::wstring& name) {
  return impl::ValueOf(MediaTypeStringConvertor, name);
}

void MediaFormat::GetToJson(JSON::Value& json) const {
  json[L"MediaType"] = MediaTypeToName(_mediaType);
}

// Only compares: a format never takes its type from the JSON, and a mismatch is reported as false.
bool MediaFormat::SetFromJson(const JSON::Value& json) { return TypeFromJson(json) == _mediaType; }

MediaType MediaFormat::TypeFromJson(const JSON::Value& json) {
  // Readers choose the format class by this: anything that is not an object declares none.
  if (json.Type() != JSON::Object) return MediaTypeUndefined;
  // A missing member falls back to the name of type 0.
  return MediaTypeByName(impl::ReadText(json, L"MediaType", L"Undefined"));
}

bool CodecParameters::IsEqualTo(const CodecParameters& other) const {
  return typeid(*this) == typeid(other);
}

bool SameCodecParameters(const std::shared_ptr<CodecParameters>& a,
                         const std::shared_ptr<CodecParameters>& b) {
  // Two nulls match and a single null does not; past this line both pointers can be dereferenced.
  if (!a || !b) return !a && !b;
  return a->IsEqualTo(*b);
}

namespace impl {

void init_module_media_format() {
  BuildTable(MediaTypeStringConvertor, {{MediaTypeUndefined, L"Undefined"},
                                        {MediaTypeAudio, L"Audio"},
                                        {MediaTypeVideo, L"Video"}});
}

void term_module_media_format() { DeleteTable(MediaTypeStringConvertor); }

}  // namespace impl
}  // namespace media
