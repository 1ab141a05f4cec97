// JSON values and containers, and the compact writer.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "net/json/json.h"

namespace json {

namespace {

// Double to 32-bit integer by truncation; out-of-range values saturate and
// NaN gives 0, so no input can reach an undefined conversion.
int32_t TruncateToInt32(double d) {
  // NaN compares false with both bounds below, so without this test it would reach the cast, which
  // is undefined for it.
  if (std::isnan(d)) return 0;
  // Both bounds are exact as doubles. 2147483646.9 passes them and truncates to 2147483646, while
  // 3e10 stops here and gives 2147483647.
  if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

// Double to unsigned 64 bits; negative values give their two's complement
// (as the integer conversion of the machine does), out of range saturates.
uint64_t ConvertToUInt64(double d) {
  if (std::isnan(d)) return 0;
  // The bound is 2^64, the first value that does not fit. The largest uint64_t has no exact
  // double, so it could not serve as the limit itself.
  if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  if (d >= 0) return static_cast<uint64_t>(d);
  // At or below -2^63 the result is the bit pattern of the smallest int64_t, which is how the
  // negative side saturates.
  if (d <= -9223372036854775808.0) return uint64_t{1} << 63;
  // A negative double may not be cast to an unsigned type directly, so it goes through int64_t:
  // -1.5 truncates to -1 and becomes 0xFFFFFFFFFFFFFFFF.
  return static_cast<uint64_t>(static_cast<int64_t>(d));
}

// Gives the index of the first key that is absent, or -1 when none is, which includes an empty
// list. A result of 0 therefore means that the first key is missing, not success.
int FirstMissingKey(const Object::Map& map, const std::vector<std::string>& keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (map.find(keys[i]) == map.end()) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// ---- Object ----

Object::Object() = default;
Object::~Object() = default;
Object::Object(const Object& other) = default;
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(const Object& other) = default;
Object& Object::operator=(Object&& other) noexcept = default;

// A missing key is inserted with a default Value, so even a read through this operator can grow
// the object. HasKey looks a key up without adding it.
Value& Object::operator[](const std::string& key) { return map_[key]; }
// The null pointer is replaced first because building a std::string from null is undefined.
Value& Object::operator[](const char* key) { return map_[key != nullptr ? key : ""]; }
bool Object::HasKey(const std::string& key) const { return map_.find(key) != map_.end(); }
int Object::HasKeys(const std::vector<std::string>& keys) const {
  return FirstMissingKey(map_, keys);
}
size_t Object::size() const { return map_.size(); }
Object::Map::const_iterator Object::begin() const { return map_.begin(); }
Object::Map::const_iterator Object::end() const { return map_.end(); }

// ---- Array ----

Array::Array() = default;
Array::~Array() = default;
Array::Array(const Array& other) = default;
Array::Array(Array&& other) noexcept = default;
Array& Array::operator=(const Array& other) = default;
Array& Array::operator=(Array&& other) noexcept = default;

// The index is not checked here; the caller must keep it below size().
Value& Array::operator[](size_t index) { return vector_[index]; }
const Value& Array::operator[](size_t index) const { return vector_[index]; }
size_t Array::size() const { return vector_.size(); }
void Array::push_back(const Value& value) { vector_.push_back(value); }
void Array::push_back(Value&& value) { vector_.push_back(std::move(value)); }
Array::Vector::iterator Array::begin() { return vector_.begin(); }
Array::Vector::iterator Array::end() { return vector_.end(); }
Array::Vector::const_iterator Array::begin() const { return vector_.begin(); }
Array::Vector::const_iterator Array::end() const { return vector_.end(); }

// ---- Value ----

Value::Value() = default;

// The number is stored in all four numeric forms at once. A negative one is sign-extended in the
// 64-bit field, so -1 is held there as 0xFFFFFFFFFFFFFFFF.
Value::Value(int v)
    : type_(IntVal),
      int_value_(v),
      float_value_(static_cast<float>(v)),
      double_value_(static_cast<double>(v)),
      uint64_value_(static_cast<uint64_t>(static_cast<int64_t>(v))) {}

// The two integer fields use the saturating helpers, so 3e10 is held as 2147483647 in the int
// field and as 30000000000 in the 64-bit one.
Value::Value(double v)
    : type_(DoubleVal),
      int_value_(TruncateToInt32(v)),
      float_value_(static_cast<float>(v)),
      double_value_(v),
      uint64_value_(ConvertToUInt64(v)) {}

Value::Value(const std::string& v) : type_(StringVal), string_value_(v) {}
// A null pointer still gives a StringVal, not a NULLVal. This overload also keeps string literals
// away from the bool constructor, which C++ would prefer to building a std::string.
Value::Value(const char* v) : type_(StringVal), string_value_(v != nullptr ? v : "") {}
Value::Value(bool v) : type_(BoolVal), bool_value_(v) {}
Value::Value(const Object& v) : type_(ObjectVal), object_value_(v) {}
Value::Value(const Array& v) : type_(ArrayVal), array_value_(v) {}
Value::Value(Object&& v) : type_(ObjectVal), object_value_(std::move(v)) {}
Value::Value(Array&& v) : type_(ArrayVal), array_value_(std::move(v)) {}

Value::Value(const Value& other) = default;
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) = default;
Value& Value::operator=(Value&& other) noexcept = default;
Value::~Value() = default;

// The double comes separately because the bits alone do not tell the sign. The reader passes
// -3000000000 as bits 0xFFFFFFFF4D2FA200 together with -3000000000.0.
Value Value::MakeUInt64(uint64_t bits, double as_double) {
  Value v;
  v.type_ = UInt64Val;
  // Keeps the low 32 bits without saturating, unlike the double constructor: 4294967301 gives 5.
  v.int_value_ = static_cast<int32_t>(static_cast<uint32_t>(bits));
  v.float_value_ = static_cast<float>(as_double);
  v.double_value_ = as_double;
  v.uint64_value_ = bits;
  return v;
}

// The type is neither checked nor changed here. A member set on a value that is not already an
// ObjectVal is stored, but the writer goes by the type and does not write it.
Value& Value::operator[](const std::string& key) { return object_value_[key]; }
Value& Value::operator[](const char* key) { return object_value_[key]; }
bool Value::HasKey(const std::string& key) const { return object_value_.HasKey(key); }
int Value::HasKeys(const std::vector<std::string>& keys) const {
  return object_value_.HasKeys(keys);
}

// ---- Writer ----

class Writer {
 public:
  // The caller must pass an object or an array, as Serialize does; any other type would be written
  // from its array field.
  static void WriteContainer(const Value& value, std::string& out) {
    if (value.type_ == ObjectVal) {
      WriteObject(value.object_value_, out);
    } else {
      WriteArray(value.array_value_, out);
    }
  }

 private:
  static void WriteObject(const Object& object, std::string& out) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : object) {
      if (!first) out.push_back(',');
      first = false;
      // Keys are escaped like string values (the reader unescapes them): a
      // key holding a quote must not be able to end the key early and inject
      // members. A '/' needs no escape and stays as it is.
      WriteString(key, out, /*escape_slash=*/false);
      out.push_back(':');
      WriteValue(member, out);
    }
    out.push_back('}');
  }

  static void WriteArray(const Array& array, std::string& out) {
    out.push_back('[');
    bool first = true;
    for (const Value& element : array) {
      if (!first) out.push_back(',');
      first = false;
      WriteValue(element, out);
    }
    out.push_back(']');
  }

  // Containers recurse through WriteObject and WriteArray, so stack use grows with the nesting
  // depth of the value.
  static void WriteValue(const Value& value, std::string& out) {
    switch (value.type_) {
      case NULLVal:
        out.append("null");
        break;
      case BoolVal:
        out.append(value.bool_value_ ? "true" : "false");
        break;
      case IntVal:
        WriteNumber(value.int_value_, out);
        break;
      case FloatVal:
        WriteFixed(static_cast<double>(value.float_value_), out);
        break;
      case DoubleVal:
        WriteFixed(value.double_value_, out);
        break;
      case UInt64Val:
        WriteNumber(value.uint64_value_, out);
        break;
      case ObjectVal:
        WriteObject(value.object_value_, out);
        break;
      case ArrayVal:
        WriteArray(value.array_value_, out);
        break;
      case StringVal:
        WriteString(value.string_value_, out);
        break;
    }
  }

  template <typename T>
  static void WriteNumber(T number, std::string& out) {
    // The longest number, 18446744073709551615, has 20 characters, so to_chars cannot run out of
    // room here.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), number);
    // to_chars writes no terminating zero, so the end pointer sets the length.
    out.append(buffer, result.ptr);
  }

  // Six decimals, as "%f" writes them in the C locale, whatever locale the
  // host process has set.
  static void WriteFixed(double number, std::string& out) {
    // Infinity and NaN have no decimal point for a locale to change, so snprintf can write them.
    if (!std::isfinite(number)) {
      char buffer[16];
      int n = std::snprintf(buffer, sizeof(buffer), "%f", number);
      out.append(buffer, static_cast<size_t>(n));
      return;
    }
    char buffer[400];  // the largest double has 309 integer digits
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), number,
                                std::chars_format::fixed, 6);
    out.append(buffer, result.ptr);
  }

  static void WriteString(const std::string& text, std::string& out, bool escape_slash = true) {
    out.push_back('"');
    for (char c : text) {
      // Tested before the switch, so the '/' case there applies to values alone: a/b stays a/b in
      // a key and becomes a\/b in a value. The reader turns both back into a/b.
      if (c == '/' && !escape_slash) {
        out.push_back(c);
        continue;
      }
      switch (c) {
        case '\b': out.append("\\b"); break;
        case '\t': out.append("\\t"); break;
        case '\n': out.append("\\n"); break;
        case '\f': out.append("\\f"); break;
        case '\r': out.append("\\r"); break;
        case '"': out.append("\\\""); break;
        case '/': out.append("\\/"); break;
        case '\\': out.append("\\\\"); break;
        // The bytes of a UTF-8 sequence match no case above and are copied unchanged.
        default: out.push_back(c); break;
      }
    }
    out.push_back('"');
  }
};

// A scalar or null value gives an empty string. This matches Deserialize, which accepts nothing
// but an object or an array at the top level.
std::string Serialize(const Value& value) {
  std::string out;
  if (value.GetType() == ObjectVal || value.GetType() == ArrayVal) {
    Writer::WriteContainer(value, out);
  }
  return out;
}

}  // namespace json
