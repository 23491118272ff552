// lavx_format_map.h
//
// Translation between FFmpeg's identifiers (codec ids, sample and pixel formats, colour
// spaces, codec parameters) and the media library's own format vocabulary. The FFmpeg-backed
// file builds every origin format, decoder output format and converter from these.
//
//   auto format = media::lavx::CreateLavxAudioFormat(*stream);   // empty: not a usable stream
//   AVSampleFormat want = media::lavx::GetLavxAudioSampleFmt(media::AudioCodecPCM16Fixed);
//
// Pure functions; any thread.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/format/audio_format.h"
#include "media/format/video_format.h"

namespace media::lavx {

AudioCodecType MatchLavxAudioCodecType(AVCodecID id);
AudioCodecType MatchLavxAudioSampleFmt(AVSampleFormat format);
// AV_SAMPLE_FMT_NONE for every type FFmpeg has no sample format for (24-bit, MSB-first).
AVSampleFormat GetLavxAudioSampleFmt(AudioCodecType type);
VideoCodecType MatchLavxVideoCodecType(AVCodecID id);
// Full-range (JPEG) forms map to their limited-range twins; the range goes in the colour space.
VideoCodecType MatchLavxVideoPixelType(AVPixelFormat format);
AVPixelFormat GetLavxVideoPixelType(VideoCodecType type);

// Empty when the stream has no codec parameters or a codec the library cannot name.
std::shared_ptr<AudioFormat> CreateLavxAudioFormat(const AVStream& stream);
std::shared_ptr<VideoFormat> CreateLavxVideoFormat(const AVStream& stream);

// Codec parameters of one kind made from a stream's record; the FFmpeg-record kinds hold a copy.
std::shared_ptr<CodecParameters> _CreateAudioCodecParsLavxCmn(const AVCodecParameters& par);
std::shared_ptr<CodecParameters> _CreateAudioCodecParsMpeg1L2(const AVCodecParameters& par);
std::shared_ptr<CodecParameters> _CreateAudioCodecParsMpeg1L3(const AVCodecParameters& par);
std::shared_ptr<CodecParameters> _CreateAudioCodecParsMPEG2AAC(const AVCodecParameters& par);
std::shared_ptr<CodecParameters> _CreateAudioCodecParsDolbyAC3(const AVCodecParameters& par);

}  // namespace media::lavx
