// Retransmission relay through the room service, both ways. Receiving
// side: a down stream's missing sequences become one 0x200F request each;
// the answer's sequences with result 0 are no longer asked for. Sending
// side: a 0x2106 push naming the local user's own streams makes the up
// streams resend from their caches, and the push is answered with what
// they could not find. All signaling calls run on the work loop; the
// down-stream mutex is held only for the look-up.
#include <memory>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"
#include "room/kivo_network_impl.h"
#include "signaling/interface/kivo_signaling.h"
#include "transport/kivo_down_stream.h"
#include "transport/up_stream.h"

#define ARQ_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

void KIVONetworkImpl::OnSendAudioARQRequest(std::string streamKey, const std::vector<uint32_t>& seqs) {
  OnSendVideoARQRequest(std::move(streamKey), seqs);  // the same request either way
}

void KIVONetworkImpl::OnSendVideoARQRequest(std::string streamKey, const std::vector<uint32_t>& seqs) {
  RunOnWork([key = std::move(streamKey), seqs](KIVONetworkImpl& self) {
    if (!self.signaling_) return;
    JQ_RegetDataInfo info;
    int type = 0;
    if (!DecodeStreamKey(key, &info.uint64_tinyid, &type)) return;
    info.uint32_stream_type = static_cast<uint32_t>(type);
    info.rpt_uint32_seq = seqs;
    self.signaling_->requestARQ({info});
  });
}

void KIVONetworkImpl::onRequestARQ(int32_t code, const std::string&, const std::vector<JQ_RegetDataResult>* results) {
  if (code != 0 || results == nullptr) {
    ARQ_LOG(kLevelError, "KIVONetwork: recv arq push err:%d %p", code, static_cast<const void*>(results));
    return;
  }
  for (const JQ_RegetDataResult& entry : *results) {
    // A stream cancelled meanwhile is simply not found.
    std::shared_ptr<KIVODownStream> stream =
        downStreamOf(entry.uint64_tinyid, static_cast<KivoStreamType>(entry.uint32_stream_type));
    if (!stream) continue;
    std::vector<uint32_t> answered;
    for (const JQ_RegetPkgResult& r : entry.rpt_pkg_result) {
      if (r.uint32_pkg_result == 0) answered.push_back(r.uint32_seq);
    }
    if (answered.empty()) continue;
    if (entry.uint32_stream_type == KivoStreamTypeAudio) {
      stream->ReceiveAudioARQResponse(answered);
    } else {
      stream->ReceiveVideoARQResponse(answered);
    }
  }
}

void KIVONetworkImpl::onReceiveARQPush(int32_t code, const std::string&, uint32_t seq,
                                       const std::vector<JQ_RegetDataInfo>* requests) {
  if (code != 0 || requests == nullptr) {
    ARQ_LOG(kLevelError, "KIVONetwork: recv arq push err:%d %p", code, static_cast<const void*>(requests));
    return;
  }
  const uint64_t own = local_tiny_id_.load();
  std::vector<JQ_RegetDataResult> results;
  for (const JQ_RegetDataInfo& request : *requests) {
    if (request.uint64_tinyid != own) continue;  // only our own streams are resent from here
    std::vector<uint32_t> not_found;
    const uint32_t type = request.uint32_stream_type;
    std::shared_ptr<KIVOUpStream> up;
    if (type == KivoStreamTypeAudio || type == KivoStreamTypeBigVideo || type == KivoStreamTypeSmallVideo ||
        type == KivoStreamTypeSubVideo) {
      up = UpStreamOf(static_cast<int>(type));
    }
    if (up && type == KivoStreamTypeAudio) {
      up->ReceiveAudioARQRequest(request.rpt_uint32_seq, not_found);
    } else if (up) {
      up->ReceiveVideoARQRequest(request.rpt_uint32_seq, not_found);
    }
    if (not_found.empty()) continue;
    JQ_RegetDataResult result;
    result.uint64_tinyid = request.uint64_tinyid;
    result.uint32_stream_type = type;
    for (uint32_t s : not_found) result.rpt_pkg_result.push_back(JQ_RegetPkgResult{s, 0});
    results.push_back(std::move(result));
  }
  if (signaling_) signaling_->reponseARQPush(seq, results);
}

}  // namespace zvmorvik
