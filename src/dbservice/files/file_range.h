// file_range.h
//
// A byte range of a file below the service's media or settings folders, for the clients'
// downloads. The client names the path, so only a file whose real path (links resolved, after
// the file layer's share mapping) lies below the real path of a root is opened, and that real
// path is the one opened, and only when it is a regular file (a FIFO or a device would hold the
// thread); a range is capped at maxBytes.
//
//   FileRange range = ReadFileRange(path, from, size, {cfg.RootPath, cfg.LocalRootPath},
//                                   cfg.MaxDownloadBytes);
//   reply.read_state = range.read_state; reply.total_file_size = range.total_file_size;
//   reply.AttachmentPacket = range.bytes;
//
// Any thread; the file is opened and closed within the call, and no lock is taken.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/sock_addr.h"

namespace VelmarDbService {

struct FileRange {
  bool read_state = false;       // every byte of the range was read
  uint64_t total_file_size = 0;  // 0 when the file could not be served or read
  // The bytes read, in a packet so that they go out as they are; null when none were read.
  std::shared_ptr<Network::Packet> bytes;
};

// The real path of filePath when it lies below the real path of one of the roots (empty
// roots skipped), else empty.
std::string ResolveDownloadPath(const std::wstring& filePath, const std::vector<std::wstring>& roots);

// At most min(size, maxBytes) bytes from positionFrom. A range starting at or past the end is
// empty with read_state false and the file's size; a failed read gives false, 0 and no bytes.
FileRange ReadFileRange(const std::wstring& filePath, uint64_t positionFrom, uint64_t size,
                        const std::vector<std::wstring>& roots, uint64_t maxBytes);

}  // namespace VelmarDbService
