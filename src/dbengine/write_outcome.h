// write_outcome.h
//
// The reason a database call gives when it changes stored data and its connection dies before
// the answer came: the database may have committed the change or not. A caller that keeps
// copies of stored data reads them again rather than trust either.
//
//   if (!db.UpdateBlock(block, &err) && DbEngine::OutcomeUnknown(err)) cache.Doubt(block);
#pragma once

#include "base/err_info.h"

namespace DbEngine {

inline constexpr wchar_t kOutcomeUnknown[] = L"Database connection lost: the outcome is unknown";

inline bool OutcomeUnknown(const ErrInfo& err) { return !err.IsOk() && err.GetErrorStr() == kOutcomeUnknown; }

}  // namespace DbEngine
