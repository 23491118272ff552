/*
 * Inserts a play record and, only if that succeeds, hands the sink a shared copy, detached from
 * the caller's record.
 */
#include "dbservice/play_log_manager.h"

namespace VelmarDbService {

bool ElemPlayLogManager::ApplyPlayLogInfo(VelmarDbServiceCommon::ElemPlayLogInfo& info) {
  if (!_db->InsertPlayLogInfo(info)) return false;
  auto event = std::make_shared<VelmarDbServiceCommon::ElemPlayLogInfoEvent>();
  event->info = info;
  if (_postEvent) _postEvent(std::move(event));
  return true;
}

}  // namespace VelmarDbService
