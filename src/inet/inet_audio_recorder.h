// inet_audio_recorder.h
//
// An internet audio stream as a recording device: every run of audio bytes the receiver
// delivers becomes one pooled audio buffer holding the coded bytes as they came, queued for
// the consumer's GetMediaData. The recording position is estimated from the stream's bit rate.
//
//   media::InetAudioRecorderParams params;   // holds the stream description
//   auto rec = media::CreateInetAudioDeviceRecorder();
//   rec->Init(params); rec->Start();
//   media::MediaBuffer b = rec->GetMediaData();   // empty: nothing queued now
//   rec->Stop();
//
// Threads: the receiver's transfer thread delivers and sets the format; the consumer takes
// buffers and reads format, position and clock; the owner calls Init, Start, Stop and sets the
// clock callback before Start. Queue, format and counter are each guarded by the recorder.
#pragma once

#include <memory>

#include "inet/inet_audio_receiver.h"
#include "inet/stream_connect_info.h"
#include "media/media_interfaces.h"

namespace media {

// The parameter record of a recorder's Init; kinds of record answer for their own description.
struct BaseParamStruct {
  virtual ~BaseParamStruct() = default;
  virtual InetAudioConnectInfo* GetInetAudioConnectInfo() { return nullptr; }
};

struct InetAudioRecorderParams : BaseParamStruct {
  InetAudioConnectInfo info;
  InetAudioConnectInfo* GetInetAudioConnectInfo() override { return &info; }
};

// Bytes a consumer may leave queued before the oldest buffers are dropped.
constexpr uint64_t kInetRecorderQueueLimit = 16 * 1024 * 1024;

std::shared_ptr<IInternetAudioDeviceRecorder> CreateInetAudioDeviceRecorder(
    Curl::ConnectionSettings settings = {});
// With a receiver of the caller's making (tests drive the callbacks themselves).
std::shared_ptr<IInternetAudioDeviceRecorder> CreateInetAudioDeviceRecorder(
    std::unique_ptr<IInternetAudioReceiver> receiver);

}  // namespace media
