// A small JSON value type with a compact writer and a lenient reader.
// Values are plain data: no locks, no shared state; one value may be used by
// one thread at a time (copies are independent). Deserialize never fails
// loudly: anything it cannot read becomes a null value, and callers test the
// kind (GetType) or the presence of keys of what they get.
#ifndef KIVO_NET_JSON_JSON_H_
#define KIVO_NET_JSON_JSON_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace json {

// Kind tag of a value (numbering is part of the contract).
enum ValueType : uint32_t {
  NULLVal = 0,
  StringVal = 1,
  IntVal = 2,
  FloatVal = 3,
  DoubleVal = 4,
  ObjectVal = 5,
  ArrayVal = 6,
  BoolVal = 7,
  UInt64Val = 8,
};

// Element of the reader's nesting stack.
enum StackDepthType : int32_t {
  InsideObject = 0,
  InsideArray = 1,
};

class Value;
class Reader;
class Writer;

// Ordered map from key to value, ordered by byte-wise key comparison.
class Object {
 public:
  using Map = std::map<std::string, Value>;

  Object();
  ~Object();
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;

  // The member of that key, inserted as a null value when absent. A null
  // pointer is taken as the empty key.
  Value& operator[](const std::string& key);
  Value& operator[](const char* key);

  bool HasKey(const std::string& key) const;
  // -1 when every key is present (also for an empty list), otherwise the
  // index of the first missing key.
  int HasKeys(const std::vector<std::string>& keys) const;

  size_t size() const;
  Map::const_iterator begin() const;
  Map::const_iterator end() const;

 private:
  Map map_;
};

// Growable sequence of values.
class Array {
 public:
  using Vector = std::vector<Value>;

  Array();
  ~Array();
  Array(const Array& other);
  Array(Array&& other) noexcept;
  Array& operator=(const Array& other);
  Array& operator=(Array&& other) noexcept;

  // No bounds check: callers stay below size().
  Value& operator[](size_t index);
  const Value& operator[](size_t index) const;
  size_t size() const;
  void push_back(const Value& value);
  void push_back(Value&& value);

  Vector::iterator begin();
  Vector::iterator end();
  Vector::const_iterator begin() const;
  Vector::const_iterator end() const;

 private:
  Vector vector_;
};

// A JSON value. It is a record, not a union: the tag says which field is
// meaningful, but every accessor reads its own field whatever the tag, and
// the numeric views of a number are all filled when it is made.
class Value {
 public:
  Value();                          // null
  Value(int v);                     // int, every numeric view filled
  Value(double v);                  // double, every numeric view filled
  Value(const std::string& v);      // string, numeric views 0
  Value(const char* v);             // string (null pointer: empty string)
  Value(bool v);                    // bool
  Value(const Object& v);           // object
  Value(const Array& v);            // array
  Value(Object&& v);
  Value(Array&& v);
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  ValueType GetType() const { return type_; }
  bool IsNull() const { return type_ == NULLVal; }

  // The member of that key in this value's members, inserted as a null
  // value when absent. The kind of this value is not changed.
  Value& operator[](const std::string& key);
  Value& operator[](const char* key);
  bool HasKey(const std::string& key) const;
  int HasKeys(const std::vector<std::string>& keys) const;

  int ToInt() const { return int_value_; }
  float ToFloat() const { return float_value_; }
  double ToDouble() const { return double_value_; }
  unsigned long long ToUInt64() const { return uint64_value_; }
  bool ToBool() const { return bool_value_; }
  const std::string& ToString() const { return string_value_; }
  operator std::string() const { return string_value_; }

  Array ToArray() const { return array_value_; }
  operator Array() const { return array_value_; }
  operator Object() const { return object_value_; }

 private:
  friend class Reader;
  friend class Writer;
  // A read integer that does not fit 32 bits: kind uint64, int view the low
  // 32 bits, float and double views converted from `as_double`.
  static Value MakeUInt64(uint64_t bits, double as_double);

  ValueType type_ = NULLVal;
  int32_t int_value_ = 0;
  float float_value_ = 0.0f;
  double double_value_ = 0.0;
  uint64_t uint64_value_ = 0;
  std::string string_value_;
  Object object_value_;
  Array array_value_;
  bool bool_value_ = false;
};

// The text of an object or array value, without any white space; the empty
// text for a value of any other kind.
std::string Serialize(const Value& value);

// The value read from the text; null when the text is not an object or
// array, cannot be read, or nests deeper than kMaxNestingDepth.
Value Deserialize(const std::string& text);

// Deepest nesting of objects and arrays the reader accepts.
constexpr int kMaxNestingDepth = 256;

}  // namespace json

#endif  // KIVO_NET_JSON_JSON_H_
