/*
 * Runs a configuration centre end to end: a JSON document is zipped, encrypted in RSA blocks,
 * served by a local TLS server, fetched, deciphered and put in force, after which the tests read
 * back values, files and the stored due time. The fixture owns the data folder, the key pair and a
 * server whose answer comes from a replaceable handler. Environment, due time and handler have to
 * be set before a centre's first lookup, because that lookup may start an update in the
 * background; Settle waits for the update to end before results are checked. The later tests cover
 * block unpadding directly and a small stored setting limited to 0 and 1.
 */
#include "net/config/zvc_config_center.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "net/config/zvc_config_crypto.h"
#include "net/config/zvc_local_config_center.h"
#include "net/env/zv_global_env_config.h"
#include "net/https/https_client.h"
#include "support/tls_test_server.h"
#include "platform/data_root.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"

namespace zvmorvik {
namespace {

using kivo::platform::UserDefaults;
using kivo::test::TlsTestServer;

// Holds the moment the next check is due, in seconds since the epoch, and not the moment of the
// last update: after a download it is expected at now plus the number of days times 86400.
constexpr char kUpdateTimeKey[] = "ZVCConfigCenter_Update_Time";
// Holds the Last-Modified text exactly as the server sent it; the next request returns it as
// If-Modified-Since.
constexpr char kLastModifyKey[] = "ZVCConfigCenter_Last_Modify_Time";

// Wall-clock seconds with the microseconds as a fraction: 100 s and 250000 us give 100.25. This is
// the unit of the stored due time, so the two can be compared directly.
double Now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// A file that cannot be opened gives an empty string, the same as an empty file; use Exists to
// tell them apart.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A zip archive holding the given entries, as bytes.
std::string MakeZip(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string path = dir + "/made.zip";
  ::unlink(path.c_str());
  // The zip library writes to a path, so the archive is built under one fixed name in `dir` and
  // removed once it has been read.
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  EXPECT_NE(zf, nullptr);
  for (const auto& [name, content] : entries) {
    zip_fileinfo zi{};
    // Names are stored as given, which lets a test put parent-folder or absolute paths into an
    // archive.
    EXPECT_EQ(zipOpenNewFileInZip64(zf, name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    Z_DEFAULT_COMPRESSION, 0),
              ZIP_OK);
    zipWriteInFileInZip(zf, content.data(), static_cast<unsigned>(content.size()));
    zipCloseFileInZip(zf);
  }
  // Closing writes the archive's central directory, so reading the file before this would give an
  // incomplete zip.
  zipClose(zf, nullptr);
  std::string bytes = ReadFile(path);
  ::unlink(path.c_str());
  return bytes;
}

// A fresh 1024-bit RSA key pair; the private half goes to `key_path` as
// the one-line base64 PKCS #8 text.
EVP_PKEY* MakeKey(const std::string& key_path) {
  // 1024 bits give a 128-byte modulus; the block buffers in Encrypt and RawEncrypt depend on that
  // size.
  EVP_PKEY* key = EVP_RSA_gen(1024);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  // The memory belongs to the BIO, so the text has to be copied into `pem` before this.
  BIO_free(bio);
  std::string line;
  std::istringstream in(pem);
  // Drops the BEGIN and END lines and joins the base64 lines without line breaks.
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("-----", 0) != 0) line += l;
  }
  // Opening an output stream does not create folders, so the parent has to exist first.
  kivo::platform::MakeDirectories(key_path.substr(0, key_path.rfind('/')));
  std::ofstream(key_path) << line;
  // The caller owns the key and must free it; the fixture does so in TearDown.
  return key;
}

// PKCS #1 v1.5 encryption in 117-byte pieces, one 128-byte block each.
std::string Encrypt(EVP_PKEY* key, const std::string& plain) {
  std::string out;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  // PKCS #1 v1.5 padding takes at least 11 bytes, so 128 - 11 = 117 is the most one block carries.
  // A text of 300 bytes is cut into 117, 117 and 66 and gives 384 bytes; an empty text gives no
  // block.
  for (size_t pos = 0; pos < plain.size(); pos += 117) {
    size_t n = std::min<size_t>(117, plain.size() - pos);
    unsigned char block[128];
    // Reset on each round, because the call reads it as the room available and overwrites it with
    // the length written.
    size_t len = sizeof(block);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx, block, &len,
                               reinterpret_cast<const unsigned char*>(plain.data()) + pos, n),
              1);
    out.append(reinterpret_cast<char*>(block), len);
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// The raw RSA operation on one whole block (no padding).
std::string RawEncrypt(EVP_PKEY* key, const std::vector<uint8_t>& block) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  // Without padding the input must be exactly 128 bytes and, read as a number, smaller than the
  // modulus. Callers ensure the latter with a leading zero byte.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  unsigned char out[128];
  size_t len = sizeof(out);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, out, &len, block.data(), block.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(out), len);
}

// `update_frequency` goes in as raw JSON text, so forms such as 2.9 or -1e300 reach the parser
// unchanged, and an empty string leaves the key out. The built-in document has no "Marker", an
// empty Encoder list and a NACKRetryCnt of 8 instead of 5, so a lookup shows which document is in
// force.
std::string ConfigDoc(const std::string& update_frequency, const std::string& marker) {
  std::string doc = R"({"version": 4, )";
  if (!update_frequency.empty()) doc += R"("UpdateFrequency": )" + update_frequency + ", ";
  doc += R"("AppIDConfig": {"Global": {"Network": {"NACKRetryCnt": 5, "Marker": ")" + marker +
         R"("}, "HEVCConfig": {"Encoder": {"BlackConfig": {"InfoList": [{"model": "m1"}]}}}}}})";
  return doc;
}

// Gives each test its own data folder, certificates, key and server. The server calls back into
// the fixture from its side, so the handler is touched under the mutex.
class ConfigCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivo::platform::SetDataRoot(root_.path());
    pki_ = std::make_unique<kivo::test::TestPki>(certs_.path());
    // Adds the test certificate authority, so that the client can verify the local server's
    // certificate.
    kivo::net::HttpsClient::SetExtraCaFile(pki_->ca_file());
    server_ = std::make_unique<TlsTestServer>(*pki_, [this](const TlsTestServer::Request& r) {
      // The lock is held while the handler runs, so a handler must not call SetHandler: that would
      // lock the same mutex twice.
      std::lock_guard<std::mutex> lock(mutex_);
      // Until a test sets a handler every request is answered with 503, which serves as the
      // failing server.
      return handler_ ? handler_(r) : TlsTestServer::Response{503, {}, "", -1};
    });
    key_ = MakeKey(root_.path() + "/Keys/serverconfig.key");
    SetEnv(server_->Url("/cfg/serverconfig.zip"), "", 0);
  }
  void TearDown() override {
    // The server goes first, since its callback uses the mutex and handler of this fixture.
    server_.reset();
    EVP_PKEY_free(key_);
  }

  // Replaces the process-wide environment with a custom one. With an empty proxy the download goes
  // straight to `url`.
  void SetEnv(const std::string& url, const std::string& proxy, int proxy_id) {
    ZVEnvProfile profile;
    profile.GetServerConfig().url = url;
    profile.GetProxyEnv().domain = proxy;
    profile.GetProxyEnv().sdk_app_id = proxy_id;
    ZVGlobalEnvConfig::SetCurrentEnv(profile, ZVEnvProfile::kCustom);
  }
  void SetHandler(std::function<TlsTestServer::Response(const TlsTestServer::Request&)> h) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(h);
  }
  // Answers every request with `body` (200) and a Last-Modified header.
  void ServeBody(const std::string& body, const std::string& last_modified = "Tue, 01 Jul 2025 10:00:00 GMT") {
    // Captures copies, because the handler outlives this call and its arguments.
    SetHandler([body, last_modified](const TlsTestServer::Request&) {
      TlsTestServer::Response r{200, {}, body, -1};
      if (!last_modified.empty()) r.headers.emplace_back("Last-Modified", last_modified);
      return r;
    });
  }
  // Wraps a document the way the centre expects it. The entry name has to match the one it
  // extracts, and the zip is built in the certificate folder to keep the data folder free of stray
  // files.
  std::string Sealed(const std::string& doc) {
    return Encrypt(key_, MakeZip(certs_.path(), {{"serverconfig.txt", doc}}));
  }
  void Settle(ZVCConfigCenter& center) {
    // On a timeout this assertion leaves just the helper; the calling test records the failure and
    // goes on.
    ASSERT_TRUE(kivo::test::WaitUntil([&] { return !center.isUpdating(); }));
  }
  // Sets the due time one day ahead, so lookups start no request. Call it before the centre's
  // first lookup.
  void NotDueForADay() { UserDefaults::Standard().SetDouble(kUpdateTimeKey, Now() + 86400); }
  std::string Docs(const std::string& name) { return root_.path() + "/Documents/" + name; }

  kivo::test::TempDir root_;
  // Also the scratch folder for building archives, apart from the data folder under test.
  kivo::test::TempDir certs_;
  std::unique_ptr<kivo::test::TestPki> pki_;
  // Guards `handler_`, which the test sets and the server callback reads.
  std::mutex mutex_;
  std::function<TlsTestServer::Response(const TlsTestServer::Request&)> handler_;
  std::unique_ptr<TlsTestServer> server_;
  EVP_PKEY* key_ = nullptr;
};

TEST_F(ConfigCenterTest, OfflineFirstStartServesBuiltInAndRetries) {
  // The socket is bound but never listens, so connections to its port are refused, while keeping
  // it open stops another program from taking the port. Port 0 lets the system choose, and
  // getsockname then reports the choice.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  SetEnv("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/c.zip", "", 0);

  ZVCConfigCenter center;
  // The first lookup returns at once from the built-in document while the update it started fails
  // in the background.
  Json::Value list = center.getH265BlackConfigList("Encoder");
  EXPECT_TRUE(list.isArray());
  EXPECT_EQ(list.size(), 0u);
  Settle(center);
  ::close(fd);
  // A failed connection stores no due time, so the centre still counts as due.
  EXPECT_FALSE(UserDefaults::Standard().Has(kUpdateTimeKey));
  EXPECT_TRUE(center.needUpdate());
  EXPECT_EQ(center.getCloudConfigLong("Network", "NACKRetryCnt"), 8);
}

// A failure sets no waiting time: two lookups, each followed by Settle, make two requests. Neither
// the due time nor the Last-Modified text may be stored from a 503.
TEST_F(ConfigCenterTest, FailedAnswersAreAskedAgainAtTheNextCall) {
  ZVCConfigCenter center;  // the server answers 503
  center.getCloudConfigLong("Audio", "SmoothAdjust");
  Settle(center);
  center.getCloudConfigLong("Audio", "SmoothAdjust");
  Settle(center);
  EXPECT_EQ(server_->requests().size(), 2u);
  EXPECT_FALSE(UserDefaults::Standard().Has(kUpdateTimeKey));
  EXPECT_FALSE(UserDefaults::Standard().Has(kLastModifyKey));
}

TEST_F(ConfigCenterTest, LookupsFallBackToGlobalAndDefaults) {
  NotDueForADay();
  ZVCConfigCenter center;
  center.setAppID("1400");
  center.checkConfig();
  // Lookups are resolved key by key. App 1400 has a "Network" section without NACKRetryCnt, so 8
  // comes from Global, while its own SmoothSpeed of 1.5 hides the global 1.2.
  const std::string doc = R"({"AppIDConfig": {
      "Global": {"Network": {"NACKRetryCnt": 8}, "Audio": {"SmoothSpeed": 1.2, "Text": "12abc"},
                 "Odd": 5},
      "1400": {"Network": {"Other": 3}, "Audio": {"SmoothSpeed": 1.5}, "Odd": [1]}}})";
  ASSERT_TRUE(center.parseServerConfig(&doc));
  EXPECT_EQ(center.getCloudConfigLong("Network", "NACKRetryCnt"), 8);
  EXPECT_EQ(center.getCloudConfigLong("Network", "Other"), 3);
  EXPECT_FLOAT_EQ(center.getCloudConfigDouble("Audio", "SmoothSpeed"), 1.5f);
  // Text read as a number yields its leading digits, here 12 from "12abc".
  EXPECT_EQ(center.getCloudConfigLong("Audio", "Text"), 12);
  // The numeric getters answer -1 for a missing value; getCloudConfig answers with a null value
  // instead.
  EXPECT_EQ(center.getCloudConfigLong("Nowhere", "Nothing"), -1);
  EXPECT_FLOAT_EQ(center.getCloudConfigDouble("Nowhere", "Nothing"), -1.0f);
  EXPECT_EQ(center.getCloudConfigLong("Odd", "x"), -1);  // levels that are not objects
  EXPECT_TRUE(center.getCloudConfig("Network", "Missing").isNull());
  // An app id without a section of its own sees the global values, so SmoothSpeed turns from 1.5
  // to 1.2.
  center.setAppID("other");
  EXPECT_FLOAT_EQ(center.getCloudConfigDouble("Audio", "SmoothSpeed"), 1.2f);
  // A codec without an entry gives an empty list; the list itself otherwise.
  EXPECT_EQ(center.getH265BlackConfigList("Encoder"), Json::Value(Json::arrayValue));
  // Documents that are no object leave the configuration as it was.
  // Nesting past the JSON reader's depth limit makes it throw: refused too.
  const std::string deep = "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  for (std::string bad : {std::string("[1, 2]"), std::string("not json"), std::string("{\"a\": 1,}"),
                          std::string(), deep}) {
    // The message is cut to 40 characters because the deeply nested text has over 10000.
    EXPECT_FALSE(center.parseServerConfig(&bad)) << bad.substr(0, 40);
  }
  EXPECT_FALSE(center.parseServerConfig(nullptr));
  // Still read from the document accepted before the refused ones; none of them cleared it.
  EXPECT_EQ(center.getCloudConfigLong("Network", "NACKRetryCnt"), 8);
  EXPECT_EQ(server_->requests().size(), 0u);
}

TEST_F(ConfigCenterTest, BuiltInDocumentIsInForceAtFirstUse) {
  NotDueForADay();
  ZVCConfigCenter center;
  // No checkConfig call comes first: the lookup itself loads the document.
  EXPECT_EQ(center.getCloudConfigLong("Audio", "RTC_JitterCycle"), 240);
  // A stored 0 is returned as 0, which keeps it apart from the -1 for a missing value.
  EXPECT_EQ(center.getCloudConfigLong("QUICMode", "AVRoom"), 0);
  EXPECT_FLOAT_EQ(center.getCloudConfigDouble("Audio", "SmoothSpeed"), 1.2f);
  EXPECT_TRUE(center.isLoaded());
  Json::Value list = center.getH265BlackConfigList("Decoder");
  EXPECT_TRUE(list.isArray());
  EXPECT_EQ(list.size(), 0u);
}

TEST_F(ConfigCenterTest, WhiteListMatchesWholeDomainLabels) {
  NotDueForADay();
  ZVCConfigCenter center;
  center.checkConfig();
  // A host matches when it equals an entry or ends in a dot followed by the entry. A longer name
  // that merely ends in the same letters fails, as do an entry at the front of another domain, the
  // empty host and a different letter case.
  const std::pair<const char*, bool> cases[] = {
      {"kivo.local", true},           {"api.kivo.local", true}, {"a.b.kivo-edge.local", true},
      {"evilkivo.local", false},      {"kivo.local.evil.test", false}, {"", false},
      {"KIVO.LOCAL", false},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(center.getHostInDNSWhiteList(host), expected) << host;
  // The empty entry must not match every host, and the number must not disturb the entries around
  // it. An entry with a leading dot matches the hosts below it.
  std::string doc = R"({"AppIDConfig": {"Global": {"DNSWhiteList": {"InfoList": ["", 5, ".room.test"]}}}})";
  ASSERT_TRUE(center.parseServerConfig(&doc));
  EXPECT_FALSE(center.getHostInDNSWhiteList("anything.else"));
  EXPECT_TRUE(center.getHostInDNSWhiteList("x.room.test"));
  // A list given as plain text matches nothing, even when the text equals the host.
  doc = R"({"AppIDConfig": {"Global": {"DNSWhiteList": {"InfoList": "kivo.local"}}}})";
  ASSERT_TRUE(center.parseServerConfig(&doc));
  EXPECT_FALSE(center.getHostInDNSWhiteList("kivo.local"));
}

TEST_F(ConfigCenterTest, DownloadPutsTheDocumentInForceAndA304KeepsIt) {
  ServeBody(Sealed(ConfigDoc("7", "fresh")));
  {
    // The inner scope destroys this centre, so the second one has to start from what was stored.
    ZVCConfigCenter center;
    // The due time is set somewhere between `before` and `after`, so it is checked against both
    // ends: seven days after each.
    double before = Now();
    EXPECT_EQ(center.getH265BlackConfigList("Encoder").size(), 0u);  // still the built-in one
    Settle(center);
    double after = Now();
    Json::Value list = center.getH265BlackConfigList("Encoder");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["model"].asString(), "m1");
    EXPECT_EQ(center.getCloudConfigString("Network", "Marker").asString(), "fresh");
    double due = UserDefaults::Standard().GetDouble(kUpdateTimeKey).value_or(0);
    EXPECT_GE(due, before + 7 * 86400.0);
    EXPECT_LE(due, after + 7 * 86400.0);
    EXPECT_EQ(UserDefaults::Standard().GetString(kLastModifyKey).value_or(""),
              "Tue, 01 Jul 2025 10:00:00 GMT");
    // Both the deciphered archive and the extracted document stay on disk; the next start relies
    // on them.
    EXPECT_TRUE(Exists(Docs("serverconfig_dec.zip")));
    EXPECT_EQ(ReadFile(Docs("serverconfig.txt")), ConfigDoc("7", "fresh"));
  }
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/cfg/serverconfig.zip");
  // Nothing was stored yet, so the first request carries no condition.
  EXPECT_EQ(requests[0].headers.count("if-modified-since"), 0u);

  // The next start: the cached document is in force before any answer.
  UserDefaults::Standard().SetDouble(kUpdateTimeKey, Now() - 1);
  // With the due time one second in the past a check starts, and the server answers it with 304
  // and no body.
  SetHandler([](const TlsTestServer::Request&) { return TlsTestServer::Response{304, {}, "", -1}; });
  ZVCConfigCenter next;
  double before = Now();
  // Checked before Settle, so the value cannot depend on waiting for the server's answer.
  EXPECT_EQ(next.getCloudConfigString("Network", "Marker").asString(), "fresh");
  Settle(next);
  double after = Now();
  requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].headers.at("if-modified-since"), "Tue, 01 Jul 2025 10:00:00 GMT");
  double due = UserDefaults::Standard().GetDouble(kUpdateTimeKey).value_or(0);
  // After a 304 the next check is one day away, although the document in force asks for seven.
  EXPECT_GE(due, before + 86400.0);
  EXPECT_LE(due, after + 86400.0);
  EXPECT_EQ(next.getCloudConfigString("Network", "Marker").asString(), "fresh");
  EXPECT_FALSE(next.needUpdate());
}

TEST_F(ConfigCenterTest, UpdateFrequencySchedulesTheNextCheck) {
  // The number is cut to whole days and then held between 1 and 3650: 2.9 gives 2, -0.5 gives 1,
  // and 1e300 gives 3650. The bounds keep extreme values from giving a due time in the past or out
  // of reach.
  const std::pair<std::string, double> cases[] = {{"0", 1},      {"-4", 1},       {"1", 1},
                                                   {"7", 7},      {"2.9", 2},      {"-1e300", 1},
                                                   {"-0.5", 1},   {"1e300", 3650}};
  for (const auto& [frequency, days] : cases) {
    ServeBody(Sealed(ConfigDoc(frequency, "f")));
    // Overwrites the due time left by the previous round, without which this round would not
    // fetch.
    UserDefaults::Standard().SetDouble(kUpdateTimeKey, 0);
    ZVCConfigCenter center;
    double before = Now();
    center.checkConfig();
    Settle(center);
    double due = UserDefaults::Standard().GetDouble(kUpdateTimeKey).value_or(0);
    EXPECT_GE(due, before + days * 86400.0) << frequency;
    EXPECT_LE(due, Now() + days * 86400.0) << frequency;
  }
  // Without "UpdateFrequency" the due time stays in the past.
  ServeBody(Sealed(ConfigDoc("", "g")));
  UserDefaults::Standard().SetDouble(kUpdateTimeKey, 0);
  ZVCConfigCenter center;
  center.checkConfig();
  Settle(center);
  // The document is in force even though it set no due time, so the following check will fetch
  // again.
  EXPECT_EQ(center.getGlobalConfig("Network", "Marker").asString(), "g");
  EXPECT_TRUE(center.needUpdate());
}

TEST_F(ConfigCenterTest, OnlyTheConfigurationEntryIsExtracted) {
  // Only an exact name match may be extracted. The entry in "sub" comes before the wanted one and
  // holds an empty object, so matching on the last part of the path would lose the marker.
  std::string zip = MakeZip(certs_.path(), {{"../escaped.txt", "x"},
                                            {"/tmp/absolute-kivo-test.txt", "x"},
                                            {"sub/serverconfig.txt", "{}"},
                                            {"serverconfig.txt", ConfigDoc("1", "safe")},
                                            {"other.txt", "x"}});
  ServeBody(Encrypt(key_, zip));
  ZVCConfigCenter center;
  center.checkConfig();
  Settle(center);
  EXPECT_EQ(center.getGlobalConfig("Network", "Marker").asString(), "safe");
  // The parent-folder entry would land here if its name were joined to the Documents folder.
  EXPECT_FALSE(Exists(root_.path() + "/escaped.txt"));
  EXPECT_FALSE(Exists(Docs("other.txt")));
  EXPECT_FALSE(Exists(Docs("sub")));
}

TEST_F(ConfigCenterTest, FailedUpdatesChangeNothingAndAreFetchedAgain) {
  // A valid archive from an earlier download lies at the archive path.
  kivo::platform::MakeDirectories(root_.path() + "/Documents");
  // Carries the marker "stale". If a failed download led the centre to unpack the archive already
  // in place, that marker would show up in the lookups below.
  const std::string good = MakeZip(certs_.path(), {{"serverconfig.txt", ConfigDoc("9", "stale")}});
  std::ofstream(Docs("serverconfig_dec.zip"), std::ios::binary) << good;
  EVP_PKEY* other = EVP_RSA_gen(1024);
  struct Case {
    const char* what;
    std::string body;
  };
  // Most cases fail one step further along than the one before: deciphering, opening the archive,
  // finding the entry, parsing the JSON. The empty body comes with status 200, so success of the
  // request alone is not enough.
  const Case cases[] = {
      {"not a cipher text", std::string(200, 'q')},
      {"another key", Encrypt(other, MakeZip(certs_.path(), {{"serverconfig.txt", ConfigDoc("9", "x")}}))},
      {"not an archive", Encrypt(key_, "plain text, no zip")},
      {"no configuration entry", Encrypt(key_, MakeZip(certs_.path(), {{"../serverconfig.txt", "{}"}}))},
      {"not JSON", Encrypt(key_, MakeZip(certs_.path(), {{"serverconfig.txt", "{broken"}}))},
      {"empty body", ""},
  };
  for (const Case& c : cases) {
    ServeBody(c.body);
    UserDefaults::Standard().SetDouble(kUpdateTimeKey, 0);
    ZVCConfigCenter center;
    center.checkConfig();
    Settle(center);
    // 8 is the built-in value; each archived document made by ConfigDoc would give 5.
    EXPECT_EQ(center.getGlobalConfig("Network", "NACKRetryCnt").asInt(), 8) << c.what;
    EXPECT_TRUE(center.getGlobalConfig("Network", "Marker").isNull()) << c.what;
    // Each body arrives with a Last-Modified header. Storing it after a failure would make the
    // next request conditional, and a 304 would then keep the good document from being fetched.
    EXPECT_FALSE(UserDefaults::Standard().Has(kLastModifyKey)) << c.what;
    // Holds for the broken JSON as well, where the entry itself can be extracted.
    EXPECT_FALSE(Exists(Docs("serverconfig.txt"))) << c.what;
    EXPECT_TRUE(center.needUpdate()) << c.what;
    // The last good archive is still the one in place; no temporary is left.
    std::ifstream kept(Docs("serverconfig_dec.zip"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, good) << c.what;
    // (Working files carry the process id: two processes on one data
    // folder never write the same one.)
    for (const auto& entry : std::filesystem::directory_iterator(Docs(""))) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(std::string::npos, name.find(".new")) << c.what << ": " << name;
    }
  }
  EVP_PKEY_free(other);
  // Without a key file nothing can be deciphered.
  ::unlink((root_.path() + "/Keys/serverconfig.key").c_str());
  // The public half is still in memory, so the body is sealed correctly and the missing key file
  // is the one thing that fails.
  ServeBody(Sealed(ConfigDoc("1", "nokey")));
  ZVCConfigCenter center;
  center.checkConfig();
  Settle(center);
  EXPECT_TRUE(center.getGlobalConfig("Network", "Marker").isNull());
  EXPECT_FALSE(UserDefaults::Standard().Has(kLastModifyKey));
}

TEST_F(ConfigCenterTest, DownloadGoesThroughTheProxy) {
  // The configured host is not contacted; the request reaches the local server as proxy. Port,
  // query and fragment are there to show that they do not get into the forwarded path or host
  // header.
  SetEnv("https://cfg.room.test:8443/morvik/serverconfig.zip?v=2#top", server_->Url(""), 1400);
  ServeBody(Sealed(ConfigDoc("1", "proxied")));
  ZVCConfigCenter center;
  center.checkConfig();
  Settle(center);
  EXPECT_EQ(center.getGlobalConfig("Network", "Marker").asString(), "proxied");
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/morvik/serverconfig.zip");
  // The proxy learns the real host from this header, without the port, and the app id from the
  // next one.
  EXPECT_EQ(requests[0].headers.at("x-kivo-real-host"), "cfg.room.test");
  EXPECT_EQ(requests[0].headers.at("x-kivo-sdkappid"), "1400");
}

TEST_F(ConfigCenterTest, BlockUnpaddingFollowsTheFirstZeroAfterLeadingZeros) {
  struct Case {
    std::vector<uint8_t> block;
    std::optional<std::vector<uint8_t>> message;
  };
  // Leading zeros are skipped, then the next zero ends the padding. In the first block that zero
  // is at index 4, so the message starts at 5; in the fourth it is at index 2, so the following
  // zero belongs to the message. A zero in last place gives an empty message, which differs from
  // no message: that needs a block without a separating zero.
  const Case cases[] = {
      {{0x00, 0x02, 0xff, 0xee, 0x00, 'a', 'b'}, std::vector<uint8_t>{'a', 'b'}},
      {{0x00, 0x00, 0x07, 0x00, 'x'}, std::vector<uint8_t>{'x'}},
      {{0x02, 0x01, 0x00}, std::vector<uint8_t>{}},
      {{0x00, 0x02, 0x00, 0x00, 'z'}, std::vector<uint8_t>{0x00, 'z'}},
      {{0x01, 0x02, 0x03}, std::nullopt},
      {{0x00, 0x00, 0x00}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnpadConfigBlock(c.block.data(), c.block.size()), c.message);
  }
  // Two raw blocks through the key: each message kept, joined in order.
  std::vector<uint8_t> b1(128, 0xab), b2(128, 0x5c);
  // The leading zero keeps the block below the modulus. The filler bytes are non-zero, so the
  // separator at 120 is the first zero found and the message runs from 121 to 127.
  b1[0] = 0x00;
  b1[1] = 0x02;
  b1[120] = 0x00;  // message: the last 7 bytes
  b2[0] = 0x00;
  b2[1] = 0x00;
  b2[2] = 0x01;
  // Two leading zeros are skipped, index 2 is the padding and index 3 the separator, so the
  // message runs from 4 to 127.
  b2[3] = 0x00;  // message: the last 124 bytes
  std::string cipher = RawEncrypt(key_, b1) + RawEncrypt(key_, b2);
  // Reads back the one-line base64 text that MakeKey wrote, so this also checks the key file
  // format.
  ConfigPrivateKey key = LoadConfigPrivateKey(root_.path() + "/Keys/serverconfig.key");
  ASSERT_TRUE(key);
  auto plain = DecipherConfigBlocks(key.get(), std::vector<uint8_t>(cipher.begin(), cipher.end()));
  ASSERT_TRUE(plain.has_value());
  std::vector<uint8_t> expected(b1.begin() + 121, b1.end());
  expected.insert(expected.end(), b2.begin() + 4, b2.end());
  EXPECT_EQ(*plain, expected);
  // A missing key gives no result instead of an empty message.
  EXPECT_FALSE(DecipherConfigBlocks(nullptr, {1, 2, 3}).has_value());
}

// Needs just a data folder, since this setting is kept locally and involves no server.
class LocalConfigCenterTest : public ::testing::Test {
 protected:
  void SetUp() override { kivo::platform::SetDataRoot(root_.path()); }
  kivo::test::TempDir root_;
};

TEST_F(LocalConfigCenterTest, KeepsOnlyZeroOrOne) {
  ZVCLocalConfigCenter* local = ZVCLocalConfigCenter::shareInstance();
  EXPECT_EQ(local->getLastEncodeType(), 0);
  local->setLastEncodeType(1);
  EXPECT_EQ(local->getLastEncodeType(), 1);
  // Values other than 0 and 1 are ignored, not clamped: after 2 and -1 the stored 1 remains.
  local->setLastEncodeType(2);
  local->setLastEncodeType(-1);
  EXPECT_EQ(local->getLastEncodeType(), 1);
  local->setLastEncodeType(0);
  EXPECT_EQ(local->getLastEncodeType(), 0);

  UserDefaults& suite = UserDefaults::Suite("zv.localConfig.Cache");
  // Writes past the setter to imitate a bad stored value. The getter answers 0 and also puts 0
  // back into the store, as the last check shows.
  suite.SetInt64("LastEncodeTypeKey", 5);
  EXPECT_EQ(local->getLastEncodeType(), 0);
  EXPECT_EQ(suite.GetInt64("LastEncodeTypeKey"), std::optional<int64_t>(0));
}

}  // namespace
}  // namespace zvmorvik
