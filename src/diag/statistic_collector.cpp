/*
 * Keeps a tree of figures and its rendered text in step through the changed flag: edits set it,
 * and Get renders again only while it is set.
 */
#include "diag/statistic_collector.h"

#include "base/calendar_time.h"

std::shared_ptr<StatisticCollector> CreateStatisticCollector() {
  return std::make_shared<StatisticCollector>();
}

bool StatisticCollector::AddNode(const std::wstring& path, const std::optional<std::wstring>& name) {
  if (path.empty()) return false;
  JSON::Value& node = tree.At(path, L'/');
  if (name) node[L"name"] = *name;
  changed = true;
  return true;
}

bool StatisticCollector::DelNode(const std::wstring& path) {
  const bool removed = tree.DeleteMultiKey(path, L'/');
  if (removed) changed = true;
  return removed;
}

std::wstring StatisticCollector::Get() {
  if (changed) {
    std::wstring rendered = tree.GetString();  // may throw: nothing changed yet
    DateTime::UnpackedValue now;
    now.SetCurrentLocalTime();
    wchar_t stamp[24];
    now.FormatDateTime(stamp, L'/', L':', L' ');
    // The stamp is cached with the text, so repeated calls return the same time until the tree
    // changes.
    text = std::move(rendered) + stamp;
    changed = false;
  }
  return text;
}
