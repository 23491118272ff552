/*
 * Makes the empty audio buffer that marks a stream's end, and recognises it by zero data size with
 * a format present.
 */
#include "media/media_interfaces.h"

namespace media {

MediaBuffer MakeStreamEndUnit(std::shared_ptr<const AudioFormat> format, const MediaStreamID& stream) {
  MediaBuffer unit;
  unit.audio = AudioBuffer::Allocate(std::move(format));
  unit.streamId = stream;
  return unit;
}

bool IsStreamEndUnit(const MediaBuffer& unit) {
  return unit.audio && unit.audio->GetDataSize() == 0 && unit.audio->GetAudioFormatPtr();
}

}  // namespace media
