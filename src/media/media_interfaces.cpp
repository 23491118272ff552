#include "media/media_interfaces.h"

namespace media {

MediaBuffer MakeStreamEndUnit(std::shared_ptr<const AudioFormat> format, const MediaStreamID& stream) {
  MediaBuffer unit;
  unit.audio = AudioBuffer::Allocate(std::move(format));
  unit.streamId = stream;
  return unit;
}

bool IsStreamEndUnit(const MediaBuffer& unit) {
  return unit.audio && unit.audio->GetAudioFormatPtr() && unit.audio->GetDataSize() == 0;
}

}  // namespace media
