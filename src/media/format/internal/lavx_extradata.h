// The extradata block of an FFmpeg codec-parameter record read from its JSON byte array, with
// the size limit as an argument so that the refusal of an oversized array can be tested.
#pragma once

#include <climits>
#include <cstddef>

#include "base/json_value.h"

struct AVCodecParameters;

namespace media::lavx {

// FFmpeg keeps the size in an int and wants 64 zero bytes of padding behind the data.
constexpr size_t kExtradataPadding = 64;
constexpr size_t kMaxExtradataBytes = INT_MAX - kExtradataPadding;

// Replaces the record's extradata; false, leaving none, for a non-array, an array above
// maxBytes or a failed allocation.
bool ReadExtradata(AVCodecParameters& par, const JSON::Value& in,
                   size_t maxBytes = kMaxExtradataBytes);

}  // namespace media::lavx
