// CKIVOHttpSendRecvImpl: the platform side of the HTTPS sender, running
// each request as one transfer of the shared HttpsClient. Methods may be
// called from any thread and return 0 at once; callbacks run on the HTTPS
// worker thread and do not depend on this object staying alive.
#ifndef KIVO_NET_HTTPS_CKIVO_HTTP_SEND_RECV_IMPL_H_
#define KIVO_NET_HTTPS_CKIVO_HTTP_SEND_RECV_IMPL_H_

#include <map>
#include <string>

#include "net/https/ckivo_http_send_recv.h"

namespace zvmorvik {

class CKIVOHttpSendRecvImpl {
 public:
  CKIVOHttpSendRecvImpl() = default;
  virtual ~CKIVOHttpSendRecvImpl() = default;

  int sendRequest(ZVCopyOnWriteBuffer& body, const std::string& url,
                  CKIVOHttpSendRecv::Callback callback);
  int sendRequest(std::map<std::string, std::string>& headers, ZVCopyOnWriteBuffer& body,
                  const std::string& url, CKIVOHttpSendRecv::Callback callback);
  int sendRequestWithStatus(std::map<std::string, std::string>& headers, ZVCopyOnWriteBuffer& body,
                            const std::string& url, CKIVOHttpSendRecv::StatusCallback callback);
  int downloadFile(const std::string& url, const std::string& path,
                   CKIVOHttpSendRecv::Callback callback);
};

}  // namespace zvmorvik

#endif  // KIVO_NET_HTTPS_CKIVO_HTTP_SEND_RECV_IMPL_H_
