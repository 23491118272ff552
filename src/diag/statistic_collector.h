// statistic_collector.h
//
// The process's current statistic figures as one JSON tree of named nodes addressed by
// '/'-separated paths (Core/CPU/min), rendered as one text on demand. The text is cached
// until the tree changes; whoever writes into the tree directly sets `changed`.
//
//   auto stats = CreateStatisticCollector();
//   stats->AddNode(L"Core/CPU", L"Processor load");
//   stats->tree.At(L"Core/CPU/min", L'/') = 0.5;
//   stats->changed = true;
//   std::wstring text = stats->Get();   // {"Core":{...}}2024/06/21 14:07:13.123
//
// No lock: the owner uses it from one thread or serialises all access.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/json_value.h"

class StatisticCollector {
 public:
  // False for an empty path. A name sets the node's member "name", replacing an earlier one;
  // without a name a new node stays undefined until a value is written there. JSON errors
  // (a path through a member that is not an object) pass through.
  bool AddNode(const std::wstring& path, const std::optional<std::wstring>& name = std::nullopt);
  // False when a segment is missing.
  bool DelNode(const std::wstring& path);

  // The compact JSON text of the tree followed by the local time of rendering
  // (YYYY/MM/DD HH:MM:SS.mmm). Throws the writer's error while the tree holds an undefined
  // value, leaving the cache as it was.
  std::wstring Get();
  JSON::Value GetValue() const { return tree; }  // a deep copy

  JSON::Value tree;
  std::wstring text;     // the cached rendering
  bool changed = true;  // the tree may differ from the text
};

std::shared_ptr<StatisticCollector> CreateStatisticCollector();
