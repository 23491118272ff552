/*
 * Keeps a stream's identity as a text plus its hash in a descriptor that several MediaStreamID
 * holders can share. Each change of the text is followed by a rehash, because comparisons read
 * only the hash. The plain setters swap in a new descriptor for one holder, while the Unsafe ones
 * write through to every holder of the current one.
 */
#include "media/format/media_stream_id.h"

#include <functional>

#include "base/uuid.h"

namespace media {

namespace {
std::wstring NewUuidText() { return Random::UUIDdata::MakeNewUuid(nullptr); }
}  // namespace

MediaStreamDesc::MediaStreamDesc() : _id(NewUuidText()) { _UpdateHash(); }

MediaStreamDesc::MediaStreamDesc(const std::wstring& id) : _id(id.empty() ? NewUuidText() : id) {
  _UpdateHash();
}

void MediaStreamDesc::ClearStreamId() {
  _id.clear();
  _UpdateHash();
}

const std::wstring& MediaStreamDesc::SetRandomStreamId() { return SetStreamId(NewUuidText()); }

const std::wstring& MediaStreamDesc::SetStreamId(const std::wstring& id) {
  _id = id;
  _UpdateHash();
  return _id;
}

void MediaStreamDesc::_UpdateHash() { _hash = std::hash<std::wstring>{}(_id); }

MediaStreamID::MediaStreamID(const std::wstring& id)
    : _desc(std::make_shared<MediaStreamDesc>(id)) {}

const std::wstring& MediaStreamID::GetStreamId() const {
  static const std::wstring kEmpty;
  return _desc ? _desc->GetStreamId() : kEmpty;
}

void MediaStreamID::ClearStreamIdUnsafe() {
  if (_desc) _desc->ClearStreamId();
}

const std::wstring& MediaStreamID::SetRandomStreamId() {
  _desc = std::make_shared<MediaStreamDesc>();
  return _desc->GetStreamId();
}

const std::wstring& MediaStreamID::SetRandomStreamIdUnsafe() {
  // Without a descriptor there is nothing to change in place, so this holder gets its own.
  if (!_desc) return SetRandomStreamId();
  return _desc->SetRandomStreamId();
}

const std::wstring& MediaStreamID::SetStreamId(const std::wstring& id) {
  _desc = std::make_shared<MediaStreamDesc>(id);
  // The descriptor turns an empty text into a UUID; here it stays empty (cleared, yet held).
  if (id.empty()) _desc->ClearStreamId();
  return _desc->GetStreamId();
}

const std::wstring& MediaStreamID::SetStreamIdUnsafe(const std::wstring& id) {
  if (!_desc) return SetStreamId(id);
  return _desc->SetStreamId(id);
}

MediaStreamID MediaStreamID::Clone() const {
  MediaStreamID copy;
  // Copies text and hash into a separate descriptor, so the clone compares equal until either side
  // changes.
  if (_desc) copy._desc = std::make_shared<MediaStreamDesc>(*_desc);
  return copy;
}

bool MediaStreamID::operator==(const MediaStreamID& other) const {
  if (this == &other) return true;
  // No descriptor equals only no descriptor; a held but cleared one is different.
  if (!_desc || !other._desc) return !_desc && !other._desc;
  return _desc->GetHash() == other._desc->GetHash();
}

bool MediaStreamID::operator<(const MediaStreamID& other) const {
  if (this == &other) return false;
  // A holder without a descriptor sorts before any that has one.
  if (!_desc || !other._desc) return !_desc && other._desc;
  // The order follows the hashes, so it suits sorted containers but is not alphabetical.
  return _desc->GetHash() < other._desc->GetHash();
}

}  // namespace media
