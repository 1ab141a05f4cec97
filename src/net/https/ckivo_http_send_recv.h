// CKIVOHttpSendRecv: the HTTPS sender of native components: POST a body
// (optionally with extra request headers, routed through the environment's
// HTTP proxy by the static helpers) and download a URL into a file. Every
// operation returns at once; its callback runs later on the HTTPS worker
// thread, never inside the call, and still runs when the sender is
// destroyed first. Any thread may call; nothing is retried or cached.
#ifndef KIVO_NET_HTTPS_CKIVO_HTTP_SEND_RECV_H_
#define KIVO_NET_HTTPS_CKIVO_HTTP_SEND_RECV_H_

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/buffer/zv_copy_on_write_buffer.h"

namespace zvmorvik {

class CKIVOHttpSendRecvImpl;

class CKIVOHttpSendRecv {
 public:
  // POST: code 0 when the exchange completed, whatever the HTTP status
  // (the status itself is not passed on), with the response body and header
  // fields; code 1 when the request failed, with an empty body and no
  // headers. Download: code 0 when the answer was 200 and the file is in
  // place, -1 otherwise; body and headers always empty.
  using Callback = std::function<void(int code, ZVCopyOnWriteBuffer& body,
                                      const std::map<std::string, std::string>& headers)>;

  // POST with the HTTP status of the answer passed on: code 0 and the
  // status (100-599) when an answer arrived, code 1 and status 0 when the
  // request failed.
  using StatusCallback =
      std::function<void(int code, int status, ZVCopyOnWriteBuffer& body,
                         const std::map<std::string, std::string>& headers)>;

  CKIVOHttpSendRecv();
  virtual ~CKIVOHttpSendRecv();
  CKIVOHttpSendRecv(const CKIVOHttpSendRecv&) = delete;
  CKIVOHttpSendRecv& operator=(const CKIVOHttpSendRecv&) = delete;

  // Each returns 0.
  int sendHttpsRequest(ZVCopyOnWriteBuffer& body, const std::string& url, Callback callback);
  int sendHttpsRequest(std::map<std::string, std::string>& headers, ZVCopyOnWriteBuffer& body,
                       const std::string& url, Callback callback);
  // The body goes to a temporary file beside `path` and replaces `path`
  // only when complete; a failed transfer or write leaves no file behind.
  int downloadFile(const std::string& url, const std::string& path, Callback callback);

  // POST through the current environment's HTTP proxy when it has an
  // application id other than 0 and a domain; `sender` must not be null.
  static int sendHttpsRequest(std::shared_ptr<CKIVOHttpSendRecv> sender, ZVCopyOnWriteBuffer& body,
                              const std::string& url, Callback callback);
  static int sendHttpsRequest(std::shared_ptr<CKIVOHttpSendRecv> sender,
                              std::map<std::string, std::string>& headers,
                              ZVCopyOnWriteBuffer& body, const std::string& url, Callback callback);

  // As the proxy-aware POST above, with the status-passing callback.
  static int sendHttpsRequestWithStatus(std::shared_ptr<CKIVOHttpSendRecv> sender,
                                        ZVCopyOnWriteBuffer& body, const std::string& url,
                                        StatusCallback callback);

  // Rewrites a request for the proxy: on entry `proxy` holds the proxy
  // domain, on return the URL to send to (the domain followed by the
  // target's path when the target is an "https://" URL). Sets
  // "X-Kivo-Real-Host" and "X-Kivo-Sdkappid", replacing existing entries.
  static void getProxyParameters(std::string& proxy, const std::string& target,
                                 std::map<std::string, std::string>& headers);

 private:
  std::unique_ptr<CKIVOHttpSendRecvImpl> impl_;
};

}  // namespace zvmorvik

#endif  // KIVO_NET_HTTPS_CKIVO_HTTP_SEND_RECV_H_
