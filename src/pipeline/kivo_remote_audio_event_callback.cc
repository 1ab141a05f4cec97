/*
 * Finds the live sink registered for a user's audio resend requests and passes the sequence
 * numbers on to it. OnRequestNack goes through the static RouteNack.
 */
#include "pipeline/kivo_remote_audio_event_callback.h"

#include <memory>

#include "base/sink/zvc_sink_manager.h"
#include "transport/kivo_down_stream_callback.h"

namespace zvmorvik {

bool KIVORemoteAudioEventCallback::RouteNack(const std::string& user_id, const std::vector<uint32_t>& seqs) {
  std::weak_ptr<SinkManager::ISink> handle;
  long extra = 0;
  if (!ZVCSinkManager::Instance()->QuerySink(SINK_AUDIO_SEND_ARQ_REQUEST, user_id, 1, handle, extra)) return false;
  // The registry hands out a weak handle, so wrapper must stay locked until the call below has
  // returned.
  auto wrapper = handle.lock();
  auto sink = wrapper ? wrapper->get() : nullptr;
  if (!sink) return false;
  // Registered as the stream's IAudioSendARQRequest facet.
  static_cast<IAudioSendARQRequest*>(sink.get())->OnSendAudioARQRequest(seqs);
  return true;
}

void KIVORemoteAudioEventCallback::OnRequestNack(const std::string& user_id, const std::vector<uint32_t>& seqs) {
  RouteNack(user_id, seqs);
}

}  // namespace zvmorvik
