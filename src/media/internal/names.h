// Name look-ups over the module name tables, shared by every media enumeration.
#pragma once

#include <string>

#include "base/enum_convert.h"

namespace media::impl {

// The table's name for the value; the fallback while the table does not exist.
template <class E>
const std::wstring& NameOf(const cmn::EnumConvert<E>* table, E value, const std::wstring& fallback) {
  return table ? table->ToStr(value) : fallback;
}

// The value of an exact name; 0 when unknown or while the table does not exist.
template <class E>
E ValueOf(const cmn::EnumConvert<E>* table, const std::wstring& name) {
  return table ? table->FromStr(name, static_cast<E>(0)) : static_cast<E>(0);
}

// Builds a table into its module pointer; the term deletes it again.
template <class E>
void BuildTable(cmn::EnumConvert<E>*& table, typename cmn::EnumConvert<E>::ForwardMap&& names) {
  table = new cmn::EnumConvert<E>(std::move(names));
}

template <class E>
void DeleteTable(cmn::EnumConvert<E>*& table) {
  delete table;
  table = nullptr;
}

}  // namespace media::impl
