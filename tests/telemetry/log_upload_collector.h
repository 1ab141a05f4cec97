// A stand-in for the log services over HTTPS on loopback: the log-sign
// service (/sign), the log storage in its two protocol versions (/v4/...
// with the URL pattern, /v5) and the log-report service (/report). It
// parses each multipart upload, saves the archive and unpacks it with
// minizip. Knobs make each step answer as a failing service would.
// Thread-safe: the server calls the handler on its own threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/tls_test_server.h"

namespace kivo::test {

class LogUploadCollector {
 public:
  struct Knobs {
    std::vector<std::string> omitSignKeys;  // keys left out of the sign reply
    int signRetcode = 0;
    bool v4EmptyData = false;   // "data": {} in the version 4 answer
    bool v5NoLocation = false;  // no "Location" header in the version 5 answer
    int reportRetcode = 0;
    int uploadStatus = 200;
  };
  struct Upload {
    std::string version;  // "v4" or "v5"
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::map<std::string, std::string> fields;   // simple parts
    std::string fileField, fileName, zip;        // the file part
    std::map<std::string, std::string> entries;  // unpacked: name -> content
    bool unpacked = false;
  };
  // Sign reply credentials, for checks that they are never logged.
  static constexpr const char* kSign = "SIGN-secret-4f1e";
  static constexpr const char* kPolicy = "POLICY-secret-77a0";
  static constexpr const char* kQAk = "QAK-secret-9c2d";
  static constexpr const char* kQSignature = "QSIG-secret-1b3f";
  static constexpr const char* kQKeyTime = "1700000000;1700003600";

  LogUploadCollector();
  ~LogUploadCollector();

  void setKnobs(const Knobs& knobs);
  // Points the current server environment's log URLs here with upload type
  // `type` (0: version 4, 1: version 5, else as given).
  void pointEnvironment(int type);
  std::string url(const std::string& path) const;

  std::vector<Upload> uploads();
  std::vector<std::string> reports();  // request bodies
  int requests(const std::string& pathPrefix);

 private:
  TlsTestServer::Response handle(const TlsTestServer::Request& r);

  TempDir dir_;
  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<TlsTestServer> server_;
  std::mutex mutex_;
  Knobs knobs_;
  std::vector<Upload> uploads_;
  std::vector<std::string> reports_;
  std::vector<std::string> targets_;
};

// The parts of a multipart/form-data body; false when it does not parse.
struct MultipartPart {
  std::string name, fileName, content;
  bool isFile = false;
};
bool ParseMultipart(const std::string& body, const std::string& contentType, std::vector<MultipartPart>* parts);
// The entries of a zip archive held in memory.
bool UnpackZip(const std::string& zip, const std::string& scratchDir, std::map<std::string, std::string>* entries);

}  // namespace kivo::test
