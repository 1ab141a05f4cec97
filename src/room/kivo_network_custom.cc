// Application traffic the room core only relays: custom command messages to
// the other members (numbering, de-duplication and ordered delivery belong
// to the signaling's message channel; the core fills in the sender's user id
// and the room id text of received ones), custom JSON commands to the access
// server with their answers, and the connection to an anchor of another room.
// Every body runs on "KivoWorkThread".
#include <mutex>
#include <string>

#include "base/log/zvc_log.h"
#include "net/json/json.h"
#include "room/kivo_network_impl.h"

#define ROOM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

constexpr int32_t kInvalidConnectParam = -3328;
constexpr const char* kInvalidConnectText = "parameter invalid. ";
// A custom message the signaling refused to send.
constexpr int32_t kCustomCmdMsgNotSent = -1;

}  // namespace

// ---- custom command messages ----

uint32_t KIVONetworkImpl::sendCustomCmdMsg(uint32_t cmdId, const std::string& data, bool reliable,
                                           bool ordered) {
  RunOnWork([cmdId, data, reliable, ordered](KIVONetworkImpl& self) {
    auto signaling = self.signaling_;
    if (signaling && signaling->requestSendCustomCmdMsg(cmdId, data, reliable, ordered) != 0) return;
    // Refused (too big to encode, not in a room, no channel): the host hears
    // of it rather than waiting for a message that never left.
    ROOM_LOG(kLevelWarn, "KIVONetwork: custom message cmd:%u of %zu bytes not sent", cmdId, data.size());
    self.onSendCustomCmdMsgResult(cmdId, 0, kCustomCmdMsgNotSent, "custom message not sent");
  });
  return 0;
}

void KIVONetworkImpl::onSendCustomCmdMsgResult(uint32_t cmdId, uint32_t msgSeq, int32_t code,
                                               const std::string& message) {
  if (auto delegate = LockDelegate()) delegate->onSendCustomCmdMsgResult(cmdId, msgSeq, code, message);
}

void KIVONetworkImpl::onRecvCustomCmdMsg(const ZVSMsgItem& received) {
  auto delegate = LockDelegate();
  if (!delegate) return;
  ZVSMsgItem item = received;
  item.extra = std::to_string(room_num_.load());
  if (item.tinyId != local_tiny_id_.load()) {
    // The last member of that tiny id names the sender; with none the
    // channel's text stays.
    std::lock_guard<std::recursive_mutex> lock(user_list_mutex_);
    for (const _UserInfo& member : members_) {
      if (member.tinyId == item.tinyId) item.userId = member.userId;
    }
  } else {
    item.userId = local_account_.userId;
  }
  delegate->onRecvCustomCmdMsg(item);
}

// ---- custom JSON commands ----

void KIVONetworkImpl::SendCustomJsonCMD(const std::string& json, const std::string& userData) {
  RunOnWork([json, userData](KIVONetworkImpl& self) {
    if (auto signaling = self.signaling_) signaling->requestSendCustomJsonCMD(json, userData);
  });
}

void KIVONetworkImpl::onReceiveCustomJsonCMD(int32_t code, const std::string& resultText,
                                             const std::string& userData) {
  auto delegate = LockDelegate();
  if (!delegate) return;
  if (resultText.empty()) {
    delegate->onReceiveCustomJsonCMD(code, userData);
    return;
  }
  // The user data gets the server's answer under "resultData"; text that
  // does not read as JSON is taken as the library gives it back.
  json::Value answer = json::Deserialize(userData);
  answer["resultData"] = json::Deserialize(resultText);
  delegate->onReceiveCustomJsonCMD(code, json::Serialize(answer));
}

// ---- connection to another room ----

void KIVONetworkImpl::ConnectOtherRoom(const std::string& param) {
  RunOnWork([param](KIVONetworkImpl& self) {
    if (param.empty()) {
      self.onRequestConnectOtherRoom("", kInvalidConnectParam, kInvalidConnectText);
      return;
    }
    json::Value root = json::Deserialize(param);
    std::string room_id;
    if (root.HasKey("roomId")) {
      room_id = std::to_string(root["roomId"].ToInt());
    } else if (root.HasKey("strRoomId")) {
      room_id = root["strRoomId"].ToString();
    }
    const std::string user_id = root.HasKey("userId") ? root["userId"].ToString() : std::string();
    const std::string sign = root.HasKey("sign") ? root["sign"].ToString() : std::string();
    // The other room's signature is a credential: only its length is logged.
    ROOM_LOG(kLevelInfo, "KIVONetwork:ConnectOtherRoom roomId:%s,userid:%s,sign:%zu", room_id.c_str(),
             user_id.c_str(), sign.size());
    if (room_id.empty() || user_id.empty()) {
      self.onRequestConnectOtherRoom(user_id, kInvalidConnectParam, kInvalidConnectText);
      return;
    }
    auto signaling = self.signaling_;
    if (!signaling) return;
    JQ_ConnRoomReq req;
    req.str_roomid = room_id;
    req.str_userid = user_id;
    req.str_conn_ext = sign;  // empty when there is none; the record writes it either way
    signaling->requestConnectOtherRoom(req);
  });
}

void KIVONetworkImpl::DisconnectOtherRoom() {
  RunOnWork([](KIVONetworkImpl& self) {
    if (auto signaling = self.signaling_) signaling->requestDisconnectOtherRoom();
  });
}

void KIVONetworkImpl::onRequestConnectOtherRoom(const std::string& userId, int32_t code,
                                                const std::string& msg) {
  if (auto delegate = LockDelegate()) delegate->onConnectOtherRoom(userId, code, msg);
}

void KIVONetworkImpl::onRequestDisconnectOtherRoom(int32_t code, const std::string& msg) {
  if (auto delegate = LockDelegate()) delegate->onDisConnectOtherRoom(code, msg);
}

}  // namespace zvmorvik
