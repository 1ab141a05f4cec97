// The record model of the report records (status report here, key-point
// report in telemetry): plain copyable values whose fields each carry a
// public presence flag, with set_/add_ accessors, an encoder writing only the
// present fields in table order, and a one-line log text with "NULL" for an
// absent field. Stateless helpers; a record is used on one thread at a time.
//
// A record lists its fields once, as a table macro taking two macros:
//   F(number, type, name, label)  one value (number, string or nested record)
//   L(number, type, name, label)  a repeated field of `type` (no flag)
// and expands it with JQ_REC_MEMBERS (members, flags, setters, adders and a
// field walker), JQ_REC_ENCODE (the body of CodeStruct) and JQ_REC_LOG /
// JQ_REC_LOG_FIELD (log text in table order, or one field by number for
// records that log in their own order). A type that names its own member (a list called like its
// element record) is written fully qualified, as ::zvmorvik::name.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "base/pb/zv_pb.h"
#include "signaling/records/jq_coding.h"

namespace zvmorvik {
namespace jq {

// One value onto the wire by its type: unsigned integers and enumerations as
// varints, int32 sign-extended to ten bytes when negative, strings
// length-delimited, records nested in one pass behind a placeholder length.
template <class T>
bool PutField(zv_pb_buffer_t* buf, uint32_t field, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return PutBytes(buf, field, value);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return PutI32(buf, field, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return PutBool(buf, field, value);
  } else if constexpr (std::is_enum_v<T>) {
    return PutU32(buf, field, static_cast<uint32_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(std::is_unsigned_v<T>, "signed fields other than int32 have no wire form here");
    return PutU64(buf, field, value);
  } else {
    return PutMsg(buf, field, value);
  }
}

// One complete field per entry, in list order; numbers are not packed.
template <class T>
bool PutList(zv_pb_buffer_t* buf, uint32_t field, const std::vector<T>& items) {
  for (const T& item : items) {
    if (!PutField(buf, field, item)) return false;
  }
  return true;
}

// A value in a log text: integers in decimal (int32 with its sign), strings
// as they are, a record as its own log text.
template <class T>
void AppendValue(std::string* out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    *out += value;
  } else if constexpr (std::is_enum_v<T>) {
    *out += std::to_string(static_cast<uint32_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    *out += std::to_string(value);
  } else {
    *out += value.toString();
  }
}

// `label` then the value, or "NULL" when the field is absent.
template <class T>
void AppendField(std::string* out, const char* label, bool has, const T& value) {
  *out += label;
  if (has) {
    AppendValue(out, value);
  } else {
    *out += "NULL";
  }
}

// `label` before each entry; an empty list gives the label once and "NULL".
template <class T>
void AppendList(std::string* out, const char* label, const std::vector<T>& items) {
  if (items.empty()) {
    *out += label;
    *out += "NULL";
    return;
  }
  for (const T& item : items) {
    *out += label;
    AppendValue(out, item);
  }
}

}  // namespace jq
}  // namespace zvmorvik

#define JQ_REC_DECLARE_F(no, type, name, label) \
  type name{};                                  \
  bool has_##name = false;                      \
  void set_##name(const type& value) {          \
    name = value;                               \
    has_##name = true;                          \
  }
#define JQ_REC_DECLARE_L(no, type, name, label) \
  std::vector<type> name;                       \
  void add_##name(const type& value) { name.push_back(value); }
// VisitFields calls visitor.Field(number, "name", value, flag) or
// visitor.List(number, "name", list) for every table field, so that a record
// can be walked (compared, filled) without naming its fields again.
#define JQ_REC_VISIT_F(no, type, name, label) visitor.Field(no, #name, name, has_##name);
#define JQ_REC_VISIT_L(no, type, name, label) visitor.List(no, #name, name);
#define JQ_REC_MEMBERS(TABLE)                                                  \
  TABLE(JQ_REC_DECLARE_F, JQ_REC_DECLARE_L)                                    \
  template <class V>                                                           \
  void VisitFields(V& visitor) {                                               \
    TABLE(JQ_REC_VISIT_F, JQ_REC_VISIT_L)                                      \
  }                                                                            \
  template <class V>                                                           \
  void VisitFields(V& visitor) const {                                         \
    TABLE(JQ_REC_VISIT_F, JQ_REC_VISIT_L)                                      \
  }

// Inside a member function with `zv_pb_buffer_t* buf`: writes the present
// fields and returns false at the first write that does not fit.
#define JQ_REC_PUT_F(no, type, name, label) \
  if (has_##name && !::zvmorvik::jq::PutField(buf, no, name)) return false;
#define JQ_REC_PUT_L(no, type, name, label) \
  if (!::zvmorvik::jq::PutList(buf, no, name)) return false;
#define JQ_REC_ENCODE(TABLE) TABLE(JQ_REC_PUT_F, JQ_REC_PUT_L)

// Inside a member function with `std::string out`: every field in table order.
#define JQ_REC_LOG_F(no, type, name, label) ::zvmorvik::jq::AppendField(&out, label, has_##name, name);
#define JQ_REC_LOG_L(no, type, name, label) ::zvmorvik::jq::AppendList(&out, label, name);
#define JQ_REC_LOG(TABLE) TABLE(JQ_REC_LOG_F, JQ_REC_LOG_L)

// Inside a member function with `uint32_t number` and `std::string* out`: the
// one field of that number.
#define JQ_REC_LOG_CASE_F(no, type, name, label) \
  case no:                                      \
    ::zvmorvik::jq::AppendField(out, label, has_##name, name); \
    break;
#define JQ_REC_LOG_CASE_L(no, type, name, label) \
  case no:                                      \
    ::zvmorvik::jq::AppendList(out, label, name); \
    break;
#define JQ_REC_LOG_FIELD(TABLE)                       \
  switch (number) {                                   \
    TABLE(JQ_REC_LOG_CASE_F, JQ_REC_LOG_CASE_L)       \
    default:                                          \
      break;                                          \
  }
