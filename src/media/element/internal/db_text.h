// Text columns of a stored row as wide text: a value that is not UTF-8 reads as empty, with
// one log record naming the column, instead of the conversion's exception ending the read.
#pragma once

#include <stdexcept>
#include <string>

#include "base/debug_log.h"
#include "base/utfconv.h"
#include "media/element/db_elem_loader.h"

namespace media::impl {

inline std::wstring ReadDbText(IDbMediaElemLoader& loader, const std::string& column) {
  const std::string utf8 = loader.GetTextColumn(column, std::string());
  try {
    return text::UTF8_UTF16(utf8);
  } catch (const std::range_error&) {
    DbgLogRecord(cmn::ProcessDebugLog(), 0,
                 "media element: column \"" + column + "\" is not UTF-8 text; read as empty");
    return std::wstring();
  }
}

}  // namespace media::impl
