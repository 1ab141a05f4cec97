// The neural model files end to end: the virtual card's first capture start
// makes the audio device fetch a signed archive from a loopback HTTPS
// server, verify it and hand the folder to the default 3A processor, which
// loads the models into its engine (the GRU suppressors being pass-through
// models, the leak-echo files stand-ins). A tampered archive, one with an
// entry reaching outside the folder and an unreachable server each end with
// the 20001 warning and no neural stage.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/device/device_test_util.h"
#include "audio/device/zvc_audio_device_apple_impl.h"
#include "audio/engine/audio_event_codes.h"
#include "audio/processing/audio_3a_processor_adsp.h"
#include "audio/processing/obra_file_manager.h"
#include "base/time/zvc_clock.h"
#include "dsp/neural/vrqe_writer.h"
#include "dsp/voip/ulma_voip.h"
#include "model_files_test_util.h"
#include "net/https/https_client.h"
#include "platform/data_root.h"
#include "recording_3a.h"
#include "support/model_files_writer.h"
#include "support/test_signals.h"
#include "support/test_support.h"
#include "support/tls_test_server.h"

namespace zvmorvik::audio::test {
namespace {

namespace P = kivo::platform;
using kivo::test::ModelFile;
using kivo::test::TlsTestServer;
using kivo::test::WaitUntil;

class Sink : public AudioDeviceCapCallback, public AudioDevicePlayCallback {
 public:
  void OnCaptureData(AudioFrame*) override {}
  void OnGetDatatoPlay(AudioFrame*) override {}
};

// A loopback port with nothing listening.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 1;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

class ModelFilesDeviceTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    SetClockSourceForTesting(&clock_);
    P::SetDataRoot(root_.path());
    Audio3aProcessorAdsp::ResetModelsFilesForTesting();
    default_key_ = ZVCAIModelsSignVerify::PublicKey();
    ASSERT_TRUE(ZVCAIModelsManager::SetSignPublicKey(key_.PublicPoint()));
    pki_ = std::make_unique<kivo::test::TestPki>(certs_.path());
    kivo::net::HttpsClient::SetExtraCaFile(pki_->ca_file());
    server_ = std::make_unique<TlsTestServer>(*pki_, [this](const TlsTestServer::Request&) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++requests_;
      return TlsTestServer::Response{200, {}, archive_, -1};
    });
    ASSERT_TRUE(ZVCAIModelsManager::SetContentBaseUrl(server_->Url("")));
    files_ = {{"chimera_20ms_leakecho.json.en", "leak-echo description stand-in"},
              {"chimera_20ms_leakecho_int8.bin", std::string(4096, '\x11')},
              {"chimera_20ms_leakecho_table.json", "{\"table\": []}"},
              {"gru_32k.bin", vrqe::Serialize(vrqe::PassThrough(48))},
              {"gru_16k.bin", vrqe::Serialize(vrqe::PassThrough(56))}};
    warnings_ = ModelWarnings::Register();
    ASSERT_TRUE(card().SetClockMode(P::AudioClockMode::kManual));
    const std::string mic = certs_.file("mic.wav");
    ASSERT_TRUE(kivo::test::WriteWav(mic, kivo::test::LoadSpeech(48000), 48000, 1));
    ASSERT_EQ(card().SetMicrophoneWav(mic), 0);
  }
  void TearDown() override {
    if (device_) {
      device_->stopCapture();
      device_->stopPlay();
      device_->clean();
      device_->WaitIdleForTesting();
      device_.reset();
    }
    DeviceTest::TearDown();
    server_.reset();
    AudioEventDispatcher::GetInstance()->RemoveCallback(warnings_);
    ZVCAIModelsManager::SetContentBaseUrl("");
    ZVCAIModelsSignVerify::SetPublicKey(default_key_);
    kivo::net::HttpsClient::SetExtraCaFile("");
    P::SetDataRoot("");
    Audio3aProcessorAdsp::ResetModelsFilesForTesting();
    SetClockSourceForTesting(nullptr);
  }

  void Serve(const std::string& archive) {
    std::lock_guard<std::mutex> lock(mutex_);
    archive_ = archive;
  }
  int Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::string Folder() const { return root_.path() + "/Documents/morvik/ai_audio_enhancement/1.0/"; }

  // A device with the AI 3A ability on, capturing the speech file and
  // playing silence, ticked until its first captured frame.
  void StartCapture() {
    device_ = ZVCAudioDeviceAppleImpl::CreateForTesting([this] { return clock_.SteadyNs(); });
    device_->setDataCaptureCallback(sink_);
    device_->setDataPlayCallback(sink_);
    device_->enableAI3aAbility(1);
    device_->startPlay();
    device_->startCapture(48000, 1);
    ASSERT_TRUE(device_->WaitIdleForTesting());
    ASSERT_TRUE(TickUntil([&] { return !events->WithCode(kAudioEventStartCaptureDeviceSuccess).empty(); }, 100));
  }
  // Ticks the card one period at a time (at most `cycles`) until `done`.
  bool TickUntil(const std::function<bool()>& done, int cycles) {
    for (int i = 0; i < cycles; ++i) {
      if (done()) return true;
      card().Tick(1, &clock_);
      device_->WaitIdleForTesting();
      if (WaitUntil(done, std::chrono::milliseconds(5))) return true;
    }
    return WaitUntil(done, std::chrono::seconds(5));
  }
  // Half a second of captured audio at 16 kHz with ANS 120 through a default
  // processor of our own; its engine's query 322 (GRU in use).
  static int32_t GruInUseAt16k() {
    Audio3aProcessorAdsp p;
    const kivo::test::Pcm speech = kivo::test::LoadSpeech(16000);
    for (size_t off = 0; off + 320 <= 8000 && off + 320 <= speech.size(); off += 320) {
      kivo::test::Pcm block(speech.begin() + off, speech.begin() + off + 320);
      p.SetConfig({0, 120, 0, nullptr});
      p.ProcessCapturedData(block.data(), 640, 16000, 1);
    }
    int32_t gru = -100;
    if (p.engine() != nullptr) MORVIK_ulma_voip_ctrl(p.engine(), 322, &gru);
    return gru;
  }
  // After a failure: more capture, and no model reached the engine.
  void ExpectNoNeuralStage() {
    for (int i = 0; i < 50; ++i) {
      card().Tick(1, &clock_);
      device_->WaitIdleForTesting();
    }
    EXPECT_EQ(dsp_.Count("Model:SET_BIN_FILE_GRU"), 0);
    EXPECT_EQ(dsp_.Count("Model:SET_LSTM_LEAKECHO"), 0);
    EXPECT_EQ(dsp_.Count("GRU-model"), 0);
    EXPECT_NE(GruInUseAt16k(), 1);
  }

  kivo::test::TempDir root_, certs_;
  kivo::test::ModelSigningKey key_;
  std::vector<ModelFile> files_;
  std::string default_key_;
  std::unique_ptr<kivo::test::TestPki> pki_;
  std::unique_ptr<TlsTestServer> server_;
  std::shared_ptr<ModelWarnings> warnings_;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<ZVCAudioDeviceAppleImpl> device_;
  FakeClock clock_;
  kivo::test::DspLines dsp_;
  kivo::test::LogCapture log_;
  std::mutex mutex_;
  std::string archive_;
  int requests_ = 0;
};

TEST_F(ModelFilesDeviceTest, FirstCaptureStartFetchesVerifiesAndLoadsTheModels) {
  Serve(kivo::test::SignedArchive(key_, files_, certs_.path()));
  StartCapture();
  const std::string handed = "recv model files , base dir[" + Folder() +
                             "], file name[ chimera_20ms_leakecho.json.en chimera_20ms_leakecho_int8.bin "
                             "chimera_20ms_leakecho_table.json gru_32k.bin gru_16k.bin]";
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains(handed); }, std::chrono::seconds(30)));
  EXPECT_EQ(Requests(), 1);
  // The processor's next blocks hand every path to the engine.
  const struct {
    const char* command;
    const char* file;
  } commands[] = {{"SET_LSTM_LEAKECHO_PARAM_FILE", "chimera_20ms_leakecho.json.en"},
                  {"SET_LSTM_LEAKECHO_BIN_FILE", "chimera_20ms_leakecho_int8.bin"},
                  {"SET_LSTM_LEAKECHO_TABLE_FILE", "chimera_20ms_leakecho_table.json"},
                  {"SET_BIN_FILE_GRU32K", "gru_32k.bin"},
                  {"SET_BIN_FILE_GRU16K", "gru_16k.bin"}};
  for (const auto& c : commands) {
    const std::string line = std::string("Model:") + c.command + ": " + Folder() + c.file;
    EXPECT_TRUE(TickUntil([&] { return dsp_.Count(line) == 1; }, 200)) << line;
  }
  // The device processes at 32 kHz: its ANS 120 opens the 32 kHz GRU model.
  EXPECT_TRUE(TickUntil([&] { return dsp_.Count("GRU-model: " + Folder() + "gru_32k.bin, 0x") == 1; }, 200));
  EXPECT_EQ(warnings_->Count(), 0u);
  // At 16 kHz the engine runs the 16 kHz model.
  EXPECT_EQ(GruInUseAt16k(), 1);
  // The next capture start finds the folder valid: no new request.
  device_->stopCapture();
  device_->startCapture(48000, 1);
  ASSERT_TRUE(device_->WaitIdleForTesting());
  ASSERT_TRUE(TickUntil([&] { return log_.CountContaining(handed) == 2; }, 200));
  EXPECT_EQ(Requests(), 1);
}

TEST_F(ModelFilesDeviceTest, ATamperedArchiveIsNotLoaded) {
  std::vector<ModelFile> tampered = files_;
  const std::string list = kivo::test::SignedListFor(key_, files_);
  tampered[4].second[40] ^= 0x01;  // gru_16k.bin no longer matches the signed list
  std::vector<kivo::test::ZipEntry> entries;
  for (const auto& [name, bytes] : tampered) entries.push_back({name, bytes, false});
  entries.push_back({"obra.sign.en", list, false});
  ASSERT_TRUE(kivo::test::WriteZip(certs_.file("t.zip"), entries));
  Serve(kivo::test::ReadBytes(certs_.file("t.zip")));
  StartCapture();
  ASSERT_TRUE(WaitUntil([&] { return warnings_->Count() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(warnings_->Texts()[0], std::string(kLoadFailedPrefix) + ", md5 checked failed, md5 failed file:gru_16k.bin");
  EXPECT_FALSE(log_.Contains("recv model files"));
  ExpectNoNeuralStage();
}

TEST_F(ModelFilesDeviceTest, AnArchiveReachingOutsideTheFolderIsNotUnpacked) {
  std::vector<kivo::test::ZipEntry> entries;
  for (const auto& [name, bytes] : files_) entries.push_back({name, bytes, false});
  entries.push_back({"obra.sign.en", kivo::test::SignedListFor(key_, files_), false});
  entries.push_back({"../../../../escaped.bin", "outside", false});
  ASSERT_TRUE(kivo::test::WriteZip(certs_.file("slip.zip"), entries));
  Serve(kivo::test::ReadBytes(certs_.file("slip.zip")));
  StartCapture();
  ASSERT_TRUE(WaitUntil([&] { return warnings_->Count() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(warnings_->Texts()[0], std::string(kLoadFailedPrefix) + ", obra file unzip failed, unzip times:3");
  EXPECT_EQ(Requests(), 3);
  EXPECT_EQ(::access((root_.path() + "/escaped.bin").c_str(), F_OK), -1);
  EXPECT_EQ(::access((Folder() + "gru_16k.bin").c_str(), F_OK), -1);
  ExpectNoNeuralStage();
}

TEST_F(ModelFilesDeviceTest, AnUnreachableServerIsRetriedThenGivenUp) {
  ASSERT_TRUE(ZVCAIModelsManager::SetContentBaseUrl("https://127.0.0.1:" + std::to_string(ClosedPort())));
  StartCapture();
  ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining("Setup OBRA File Download") == 1; }));
  // The unit stops so the clock can jump without the watchdog restarting
  // it; the retries run on the device's clock, 5, 10 and 15 s apart.
  device_->stopCapture();
  device_->stopPlay();
  ASSERT_TRUE(device_->WaitIdleForTesting());
  for (int n = 2; n <= 4; ++n) {
    ASSERT_TRUE(WaitUntil(
        [&] {
          clock_.AdvanceMs(250);
          return log_.CountContaining("Setup OBRA File Download") == n;
        },
        std::chrono::seconds(30)))
        << n;
  }
  ASSERT_TRUE(WaitUntil([&] { return warnings_->Count() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(warnings_->Texts()[0], std::string(kLoadFailedPrefix) + ", obra file unzip failed, request result:-1");
  clock_.AdvanceMs(60000);
  EXPECT_FALSE(WaitUntil([&] { return log_.CountContaining("Setup OBRA File Download") > 4; },
                         std::chrono::milliseconds(300)));
  device_->startPlay();
  device_->startCapture(48000, 1);
  ASSERT_TRUE(device_->WaitIdleForTesting());
  ExpectNoNeuralStage();
}

}  // namespace
}  // namespace zvmorvik::audio::test
