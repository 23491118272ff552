/*
 * Writes a video position as a JSON object, reads it back, and subtracts the frame counts of two
 * positions.
 */
#include "media/format/video_position.h"

#include "media/internal/json_read.h"

namespace media {

void VideoPosition::GetToJson(JSON::Value& json) const {
  json.Clear();
  json.SetTypeObject();
  json[L"pos"] = static_cast<long>(_count);
  _base.GetToJson(json[L"FP"]);
}

bool VideoPosition::SetFromJson(const JSON::Value& json) {
  // The count changes even when the period then fails; a missing "pos" makes it 0.
  _count = impl::ReadMember<long>(json, L"pos");
  const JSON::Value* period = json.Find(L"FP");
  return period != nullptr && _base.SetFromJson(*period);
}

FrameCounter FrameCountDifference(const VideoPosition& a, const VideoPosition& b) {
  return FrameCounter(impl::SatSub(a.GetCount(), b.GetCount()));
}

}  // namespace media
