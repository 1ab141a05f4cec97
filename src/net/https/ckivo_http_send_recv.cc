/*
 * Turns POSTs and downloads into transfers of the shared HttpsClient and maps each HttpsResponse
 * back to the callback's plain codes. The public class forwards to its impl_, whose methods build
 * a request and pass it to StartPost or, for downloads, straight to HttpsClient. The static
 * helpers sit in front: they ask ZVGlobalEnvConfig for a proxy and, if one is set, let
 * getProxyParameters rewrite URL and headers before the request is made. Request data is copied
 * into the HttpsRequest before a call returns, and no completion captures the sender, so neither
 * has to outlive the call.
 */
#include "net/https/ckivo_http_send_recv.h"

#include <utility>

#include "base/log/zvc_log.h"
#include "net/env/zv_global_env_config.h"
#include "net/https/ckivo_http_send_recv_impl.h"
#include "net/https/https_client.h"

#define HTTP_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

// An idle limit rather than a total one: HttpsClient applies it to connecting and to stalls, so a
// download that keeps moving may run longer than 60 seconds.
constexpr int kRequestTimeoutS = 60;
constexpr char kHttpsPrefix[] = "https://";
// sizeof counts the terminating NUL, so 9 - 1 gives the 8 characters of the prefix.
constexpr size_t kHttpsPrefixLength = sizeof(kHttpsPrefix) - 1;

// Copies headers and body, so the caller may change or free both once the call returns, while the
// worker still sends. The map yields names in byte order; of two that differ just in case, such as
// "X-A" and "x-a", HttpsClient keeps the later one, here "x-a".
kivo::net::HttpsRequest MakePost(const std::map<std::string, std::string>& headers,
                                 const ZVCopyOnWriteBuffer& body, const std::string& url) {
  kivo::net::HttpsRequest request;
  request.method = "POST";
  request.url = url;
  request.timeout_s = kRequestTimeoutS;
  for (const auto& field : headers) request.headers.emplace_back(field.first, field.second);
  if (!body.empty()) request.body.assign(body.cdata(), body.cdata() + body.size());
  return request;
}

// Translates the curl result for the callback. The code tells only whether an exchange completed:
// a 404 answer gives code 0 and status 404, while a refused connection gives code 1, status 0 and
// empty body and headers.
void StartPost(kivo::net::HttpsRequest request, CKIVOHttpSendRecv::StatusCallback callback) {
  kivo::net::HttpsClient::Shared().Start(
      std::move(request), [callback = std::move(callback)](kivo::net::HttpsResponse& response) {
        ZVCopyOnWriteBuffer body;
        std::map<std::string, std::string> headers;
        int code = 1;
        int status = 0;
        if (response.curl_code == 0) {
          code = 0;
          status = static_cast<int>(response.status);
          if (!response.body.empty()) body.SetData(response.body.data(), response.body.size());
          headers = std::move(response.headers);
        }
        if (callback) callback(code, status, body, headers);
      });
}

// The status-less callback of the older entry points.
CKIVOHttpSendRecv::StatusCallback DropStatus(CKIVOHttpSendRecv::Callback callback) {
  return [callback = std::move(callback)](int code, int, ZVCopyOnWriteBuffer& body,
                                          const std::map<std::string, std::string>& headers) {
    // The wrapper itself is never empty, so the check in StartPost passes even for an empty
    // callback and this one is needed; calling an empty std::function would throw.
    if (callback) callback(code, body, headers);
  };
}

}  // namespace

int CKIVOHttpSendRecvImpl::sendRequest(ZVCopyOnWriteBuffer& body, const std::string& url,
                                       CKIVOHttpSendRecv::Callback callback) {
  StartPost(MakePost({}, body, url), DropStatus(std::move(callback)));
  return 0;
}

int CKIVOHttpSendRecvImpl::sendRequest(std::map<std::string, std::string>& headers,
                                       ZVCopyOnWriteBuffer& body, const std::string& url,
                                       CKIVOHttpSendRecv::Callback callback) {
  StartPost(MakePost(headers, body, url), DropStatus(std::move(callback)));
  return 0;
}

int CKIVOHttpSendRecvImpl::sendRequestWithStatus(std::map<std::string, std::string>& headers,
                                                 ZVCopyOnWriteBuffer& body, const std::string& url,
                                                 CKIVOHttpSendRecv::StatusCallback callback) {
  StartPost(MakePost(headers, body, url), std::move(callback));
  return 0;
}

int CKIVOHttpSendRecvImpl::downloadFile(const std::string& url, const std::string& path,
                                        CKIVOHttpSendRecv::Callback callback) {
  kivo::net::HttpsRequest request;
  request.method = "GET";
  request.url = url;
  request.timeout_s = kRequestTimeoutS;
  request.download_path = path;
  kivo::net::HttpsClient::Shared().Start(
      std::move(request), [callback = std::move(callback)](kivo::net::HttpsResponse& response) {
        // Starts as a failure and turns to 0 only when the file was renamed into place. A 404
        // therefore gives -1 although the exchange completed, and logs status 404 with error code
        // 0.
        int code = -1;
        if (response.file_written) {
          code = 0;
        } else if (response.open_errno != 0) {
          HTTP_LOG(kLevelWarn, "Https request open file failed[error : %d]", response.open_errno);
        } else {
          HTTP_LOG(kLevelWarn, "Https request download file failed[status : %d, error code : %d]",
                   static_cast<int>(response.status), response.curl_code);
        }
        ZVCopyOnWriteBuffer body;
        const std::map<std::string, std::string> headers;
        if (callback) callback(code, body, headers);
      });
  return 0;
}

CKIVOHttpSendRecv::CKIVOHttpSendRecv() : impl_(std::make_unique<CKIVOHttpSendRecvImpl>()) {}

CKIVOHttpSendRecv::~CKIVOHttpSendRecv() = default;

int CKIVOHttpSendRecv::sendHttpsRequest(ZVCopyOnWriteBuffer& body, const std::string& url,
                                        Callback callback) {
  if (!impl_) return 0;
  return impl_->sendRequest(body, url, std::move(callback));
}

int CKIVOHttpSendRecv::sendHttpsRequest(std::map<std::string, std::string>& headers,
                                        ZVCopyOnWriteBuffer& body, const std::string& url,
                                        Callback callback) {
  if (!impl_) return 0;
  return impl_->sendRequest(headers, body, url, std::move(callback));
}

int CKIVOHttpSendRecv::downloadFile(const std::string& url, const std::string& path,
                                    Callback callback) {
  if (!impl_) return 0;
  return impl_->downloadFile(url, path, std::move(callback));
}

int CKIVOHttpSendRecv::sendHttpsRequest(std::shared_ptr<CKIVOHttpSendRecv> sender,
                                        ZVCopyOnWriteBuffer& body, const std::string& url,
                                        Callback callback) {
  // Stays empty unless a proxy is used; it may die at return since MakePost copies the fields.
  std::map<std::string, std::string> headers;
  return sendHttpsRequest(std::move(sender), headers, body, url, std::move(callback));
}

int CKIVOHttpSendRecv::sendHttpsRequest(std::shared_ptr<CKIVOHttpSendRecv> sender,
                                        std::map<std::string, std::string>& headers,
                                        ZVCopyOnWriteBuffer& body, const std::string& url,
                                        Callback callback) {
  if (!sender) return 0;
  int proxy_app_id = ZVGlobalEnvConfig::curEnvProxySDKAppId();
  std::string proxy_domain = ZVGlobalEnvConfig::curEnvProxyDomain();
  if (proxy_app_id != 0 && !proxy_domain.empty()) {
    std::string proxy = proxy_domain;
    // Adds the two proxy fields to the caller's own map, so they are still there if the map is
    // used for another request.
    getProxyParameters(proxy, url, headers);
    return sender->sendHttpsRequest(headers, body, proxy, std::move(callback));
  }
  return sender->sendHttpsRequest(headers, body, url, std::move(callback));
}

int CKIVOHttpSendRecv::sendHttpsRequestWithStatus(std::shared_ptr<CKIVOHttpSendRecv> sender,
                                                  ZVCopyOnWriteBuffer& body, const std::string& url,
                                                  StatusCallback callback) {
  // Goes to impl_ directly because the public class has no member method that takes a
  // StatusCallback, hence the extra check of impl_.
  if (!sender || !sender->impl_) return 0;
  std::map<std::string, std::string> headers;
  std::string target = url;
  int proxy_app_id = ZVGlobalEnvConfig::curEnvProxySDKAppId();
  std::string proxy_domain = ZVGlobalEnvConfig::curEnvProxyDomain();
  if (proxy_app_id != 0 && !proxy_domain.empty()) {
    target = proxy_domain;
    getProxyParameters(target, url, headers);
  }
  return sender->impl_->sendRequestWithStatus(headers, body, target, std::move(callback));
}

void CKIVOHttpSendRecv::getProxyParameters(std::string& proxy, const std::string& target,
                                           std::map<std::string, std::string>& headers) {
  std::string host = target;
  // Only a target that begins with "https://" has its path carried over; an
  // "https://" further inside (in a query, say) does not make it a host.
  if (target.compare(0, kHttpsPrefixLength, kHttpsPrefix) == 0) {
    std::string path;
    size_t slash = target.find('/', kHttpsPrefixLength);
    if (slash == std::string::npos) {
      host = target.substr(kHttpsPrefixLength);
    } else {
      host = target.substr(kHttpsPrefixLength, slash - kHttpsPrefixLength);
      path = target.substr(slash);
    }
    proxy += path;
  }
  headers["X-Kivo-Real-Host"] = host;
  headers["X-Kivo-Sdkappid"] = std::to_string(ZVGlobalEnvConfig::curEnvProxySDKAppId());
  HTTP_LOG(kLevelInfo, "http-proxy:%s target:%s", proxy.c_str(), target.c_str());
}

}  // namespace zvmorvik
