// The element's scalar fields in their four forms, from one table (media_elem_fields.cpp):
// members of the block JSON entry or its "FONO_INFO", columns read from a stored row, and
// columns handed back to store.
#pragma once

#include "base/json_value.h"
#include "media/element/db_elem_loader.h"
#include "media/element/media_elem.h"

namespace media::impl {

// False only when the JSON layer refuses a value; `entry` and `fono` are objects.
bool ReadElemJson(MediaElemFields& fields, const JSON::Value& entry, const JSON::Value& fono);
// `fono` is the entry's "FONO_INFO" object.
void WriteElemJson(const MediaElemFields& fields, JSON::Value& entry, JSON::Value& fono);
// Fields without a column keep their values.
void ReadElemColumns(MediaElemFields& fields, IDbMediaElemLoader& row);
void AddElemColumns(const MediaElemFields& fields, DbValuesMap& map);

}  // namespace media::impl
