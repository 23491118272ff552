// The remote-control list of an element or a block as their readers take it.
#pragma once

#include <vector>

#include "base/json_value.h"
#include "media/element/rmt_elem.h"

namespace media::impl {

// False only for an "RMT" that is no object (the JSON layer could not look into it); a missing
// "RMT" or an odd item leaves what the list reader made of it, without the empty entries an odd
// item leaves behind (the writer skips them, so they would not come back).
inline bool ReadRmtList(const JSON::Value& owner, RmtList& list) {
  const JSON::Value* rmt = owner.Find(L"RMT");
  if (rmt != nullptr && rmt->Type() != JSON::Object) return false;
  RmtListFromJson(owner, list);
  std::erase(list, nullptr);
  return true;
}

}  // namespace media::impl
