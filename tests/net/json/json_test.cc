/*
 * Pins down how the json library holds, writes and reads values, including its lenient treatment
 * of malformed text. Deserialize turns text into a Value tree, Serialize turns a tree back into
 * compact text, and several tests join the two to check that nothing is lost on the way. Errors
 * are not thrown or reported: the container concerned reads as null, so most failure checks come
 * down to IsNull(). The tests share no state, and the table-driven ones name the failing text
 * through SCOPED_TRACE.
 */
#include "net/json/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

using json::Array;
using json::Deserialize;
using json::Object;
using json::Serialize;
using json::Value;

// ---- Values ----

TEST(JsonValueTest, NumericViewsAreFilledWhenMade) {
  Value i(-7);
  EXPECT_EQ(i.GetType(), json::IntVal);
  EXPECT_EQ(i.ToInt(), -7);
  EXPECT_FLOAT_EQ(i.ToFloat(), -7.0f);
  EXPECT_DOUBLE_EQ(i.ToDouble(), -7.0);
  EXPECT_EQ(i.ToUInt64(), 0xFFFFFFFFFFFFFFF9ull);  // sign-extended

  Value d(2.75);
  EXPECT_EQ(d.GetType(), json::DoubleVal);
  // Conversion to an integer cuts the fraction off, so 2.75 gives 2 and not 3.
  EXPECT_EQ(d.ToInt(), 2);
  EXPECT_FLOAT_EQ(d.ToFloat(), 2.75f);
  EXPECT_EQ(d.ToUInt64(), 2u);

  Value s("text");
  EXPECT_EQ(s.GetType(), json::StringVal);
  EXPECT_EQ(s.ToString(), "text");
  EXPECT_EQ(static_cast<std::string>(s), "text");
  // A string is not parsed for a number; its numeric views stay 0.
  EXPECT_EQ(s.ToInt(), 0);
  EXPECT_EQ(s.ToUInt64(), 0u);

  EXPECT_EQ(Value(true).GetType(), json::BoolVal);
  EXPECT_TRUE(Value(true).ToBool());
  EXPECT_TRUE(Value().IsNull());
}

TEST(JsonValueTest, OutOfRangeDoublesConvertWithoutUndefinedResults) {
  // Doubles beyond the int range stop at the nearest limit, since a plain C++ cast would be
  // undefined there.
  EXPECT_EQ(Value(1e20).ToInt(), INT32_MAX);
  EXPECT_EQ(Value(-1e20).ToInt(), INT32_MIN);
  EXPECT_EQ(Value(-1.0).ToUInt64(), UINT64_MAX);  // two's complement of -1
  // This reaches the same maximum as the line above by another way: -1.0 wraps around, while 1e30
  // is too large and is held at the limit.
  EXPECT_EQ(Value(1e30).ToUInt64(), UINT64_MAX);
}

TEST(JsonValueTest, IndexInsertsNullMemberWithoutChangingKind) {
  Value v;
  EXPECT_FALSE(v.HasKey("a"));
  // Even a read through operator[] adds the missing member, so HasKey is the way to ask without
  // changing the value.
  EXPECT_TRUE(v["a"].IsNull());
  EXPECT_TRUE(v.HasKey("a"));
  EXPECT_TRUE(v.IsNull());  // the outer kind stays null
  // The writer goes by the value's kind, which is still null, so the member added above is not
  // written.
  EXPECT_EQ(Serialize(v), "");
}

TEST(JsonValueTest, HasKeysGivesFirstMissingIndex) {
  Object o;
  o["a"] = 1;
  o["c"] = 2;
  EXPECT_EQ(o.HasKeys({}), -1);
  EXPECT_EQ(o.HasKeys({"a", "c"}), -1);
  // The result is a position in the list asked for, not in the object: "b" is at index 1 and is
  // missing, and "x" after it is not reported. With nothing missing, or an empty list, the result
  // is -1.
  EXPECT_EQ(o.HasKeys({"a", "b", "x"}), 1);
  Value v(o);
  EXPECT_EQ(v.HasKeys({"c", "a"}), -1);
  EXPECT_EQ(v.HasKeys({"z"}), 0);
}

TEST(JsonValueTest, CopyIsDeepAndKeepsEveryField) {
  Object inner;
  inner["n"] = 1;
  Array list;
  list.push_back(Value(inner));
  Object root;
  root["list"] = list;
  Value original(root);
  Value copy = original;
  // The conversion gives an Object of its own, so the edit below reaches the copy only once it is
  // assigned back, and never the original.
  Object changed = copy;
  changed["list"] = Value("replaced");
  copy = Value(changed);
  Array kept = static_cast<Object>(original)["list"].ToArray();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(static_cast<Object>(kept[0])["n"].ToInt(), 1);
  EXPECT_EQ(static_cast<Object>(copy)["list"].ToString(), "replaced");
}

// ---- Writer ----

TEST(JsonWriteTest, ObjectInKeyOrderWithoutWhiteSpace) {
  Object o;
  o["b"] = 2;
  o["a"] = "x/y";
  // Members come out sorted by key, not in the order they were added, and a slash inside a string
  // value is escaped.
  EXPECT_EQ(Serialize(Value(o)), R"({"a":"x\/y","b":2})");
}

TEST(JsonWriteTest, KindsAndEmptyContainers) {
  Array a;
  // Doubles are written with six decimals, so 0.5 becomes 0.500000.
  a.push_back(Value(0.5));
  a.push_back(Value(-3));
  a.push_back(Value(true));
  a.push_back(Value(false));
  a.push_back(Value());
  a.push_back(Value(Object()));
  a.push_back(Value(Array()));
  // Taken from the reader to get a value of the 64-bit kind, as 3000000000 does not fit an int.
  a.push_back(Deserialize("[3000000000]").ToArray()[0]);
  EXPECT_EQ(Serialize(Value(a)), "[0.500000,-3,true,false,null,{},[],3000000000]");
  EXPECT_EQ(Serialize(Value(Object())), "{}");
  EXPECT_EQ(Serialize(Value(Array())), "[]");
}

// Only objects and arrays count as documents; a bare value gives empty text, just as the reader
// refuses one.
TEST(JsonWriteTest, NonContainersSerializeToEmptyText) {
  EXPECT_EQ(Serialize(Value("bare")), "");
  EXPECT_EQ(Serialize(Value(1)), "");
  EXPECT_EQ(Serialize(Value()), "");
}

TEST(JsonWriteTest, EscapeTable) {
  Array a;
  a.push_back(Value(std::string("\b\t\n\f\r\"/\\", 8)));
  a.push_back(Value(std::string("\x01\x0b\x7f\xc3\xa9", 5)));
  EXPECT_EQ(Serialize(Value(a)),
            "[\"\\b\\t\\n\\f\\r\\\"\\/\\\\\",\"\x01\x0b\x7f\xc3\xa9\"]");
}

TEST(JsonWriteTest, KeysAreEscapedSoTheyCannotInjectMembers) {
  Object o;
  // Written raw, this key would end at its first quote and add a member named "admin".
  o["a\",\"admin\":true,\"x"] = 1;
  std::string text = Serialize(Value(o));
  EXPECT_EQ(text, R"({"a\",\"admin\":true,\"x":1})");
  Value back = Deserialize(text);
  EXPECT_FALSE(back.HasKey("admin"));
}

TEST(JsonWriteTest, LargeDoubleIsWrittenInFull) {
  Array a;
  a.push_back(Value(1e300));
  std::string text = Serialize(Value(a));
  // Two brackets, the 301 digits of 1e300, and the seven characters of ".000000" make 310, more
  // than a small fixed buffer might hold.
  EXPECT_EQ(text.size(), 2u + 301u + 7u);
  EXPECT_EQ(text.substr(text.size() - 8), ".000000]");
}

// ---- Reader ----

TEST(JsonReadTest, ArrayDropsNullAndEmptyElements) {
  // Dropped elements close the gap, so a position in the result can differ from the position in
  // the text: 2 is third in the text but sits at index 1.
  for (const char* text : {"[1,null,2]", "[1,,2]", "[ 1 , NULL , 2 ]"}) {
    SCOPED_TRACE(text);
    Value v = Deserialize(text);
    ASSERT_EQ(v.GetType(), json::ArrayVal);
    Array a = v.ToArray();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].ToInt(), 1);
    EXPECT_EQ(a[1].ToInt(), 2);
  }
}

TEST(JsonReadTest, ObjectMemberQuirks) {
  Value v = Deserialize(R"({"a":1 2})");
  ASSERT_EQ(v.GetType(), json::ObjectVal);
  EXPECT_EQ(v["a"].GetType(), json::IntVal);
  // White space inside an unquoted literal is removed before conversion, so "1 2" reads as 12.
  EXPECT_EQ(v["a"].ToInt(), 12);

  // Text between a value and the next key is skipped; duplicates replace.
  v = Deserialize(R"({"a":1, junk "b":2,"a":3})");
  EXPECT_EQ(v["a"].ToInt(), 3);
  EXPECT_EQ(v["b"].ToInt(), 2);

  // An empty value at the end reads as null; an empty literal before a
  // comma converts as the integer 0.
  v = Deserialize(R"({"a":"x","b": })");
  ASSERT_EQ(v.GetType(), json::ObjectVal);
  EXPECT_EQ(v["a"].ToString(), "x");
  EXPECT_TRUE(v.HasKey("b"));
  EXPECT_TRUE(v["b"].IsNull());
  v = Deserialize(R"({"a": ,"b":1})");
  EXPECT_EQ(v["a"].GetType(), json::IntVal);
  EXPECT_EQ(v["a"].ToInt(), 0);
  EXPECT_EQ(v["b"].ToInt(), 1);

  // A nested container that never closes takes the rest of the text and
  // reads as null without an error: it is stored as a null member.
  v = Deserialize(R"({"a":2,"c":[1,2 "d":1})");
  ASSERT_EQ(v.GetType(), json::ObjectVal);
  EXPECT_EQ(v["a"].ToInt(), 2);
  EXPECT_TRUE(v.HasKey("c"));
  EXPECT_TRUE(v["c"].IsNull());
  EXPECT_FALSE(v.HasKey("d"));
}

TEST(JsonReadTest, StringsAreUnescapedAndTrimmed) {
  // Spaces at both ends are removed even though they stand inside the quotes, so such padding does
  // not survive reading.
  Value v = Deserialize(R"({"s":"  x  "})");
  EXPECT_EQ(v["s"].ToString(), "x");
  v = Deserialize(R"({"s":"a\"b\/c\\d\n\r\t\b\f\qe"})");
  // An unknown escape disappears whole: "\qe" leaves only "e".
  EXPECT_EQ(v["s"].ToString(), std::string("a\"b/c\\d\n\r\t\b\fe"));
  // Keys are unescaped like strings.
  v = Deserialize(R"({"k\n":1})");
  EXPECT_TRUE(v.HasKey("k\n"));
}

TEST(JsonReadTest, StringsKeepCommasAndBrackets) {
  Value v = Deserialize(R"(["a,b","c]"])");
  Array a = v.ToArray();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].ToString(), "a,b");
  EXPECT_EQ(a[1].ToString(), "c]");
  // The escaped quote does not end the string, so both braces around it remain text and the object
  // closes at its real end.
  v = Deserialize(R"({"a":"x}\"{","b":["]"]})");
  EXPECT_EQ(v["a"].ToString(), "x}\"{");
  ASSERT_EQ(v["b"].ToArray().size(), 1u);
  EXPECT_EQ(v["b"].ToArray()[0].ToString(), "]");
}

TEST(JsonReadTest, UnicodeEscapes) {
  struct Case {
    const char* text;
    std::string expected;
  } cases[] = {
      {R"(["\u00e9"])", std::string("\xE9", 1)},
      {R"(["\u0041b"])", "Ab"},
      {R"(["\u20AC"])", "\xE2\x82\xAC"},
      {R"(["\u0800"])", "\xE0\xA0\x80"},
      {R"(["\u07ff"])", "\xDF\xBF"},
      {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},
      {R"(["\ud83dx"])", "\xEF\xBF\xBDx"},
      {R"(["\ude00"])", "\xEF\xBF\xBD"},
      {R"(["a\u12"])", "a12"},
      {R"(["a\uzzzzb"])", "azzzzb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Array a = Deserialize(c.text).ToArray();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].ToString(), c.expected);
  }
}

TEST(JsonReadTest, Literals) {
  // Whole numbers outside the int range take the 64-bit kind, negative ones too, and ToInt() then
  // gives the low 32 bits: 3000000000 - 4294967296 = -1294967296. A fraction or an exponent makes
  // a double, so "[1e3]" is a double although its value is whole.
  struct Case {
    const char* text;
    json::ValueType type;
    int int_value;
    unsigned long long uint64_value;
    double double_value;
  } cases[] = {
      {"[42]", json::IntVal, 42, 42, 42.0},
      {"[-5]", json::IntVal, -5, 0xFFFFFFFFFFFFFFFBull, -5.0},
      {"[+5]", json::IntVal, 5, 5, 5.0},
      {"[2147483647]", json::IntVal, INT32_MAX, 2147483647ull, 2147483647.0},
      {"[3000000000]", json::UInt64Val, static_cast<int>(3000000000u), 3000000000ull,
       3000000000.0},
      {"[-3000000000]", json::UInt64Val, static_cast<int>(static_cast<uint32_t>(-3000000000ll)),
       static_cast<unsigned long long>(-3000000000ll), -3000000000.0},
      {"[18446744073709551615]", json::UInt64Val, -1, UINT64_MAX, 18446744073709551615.0},
      {"[1e3]", json::DoubleVal, 1000, 1000, 1000.0},
      {"[1.5E-1]", json::DoubleVal, 0, 0, 0.15},
      {"[-2.5]", json::DoubleVal, -2, static_cast<unsigned long long>(-2ll), -2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Array a = Deserialize(c.text).ToArray();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].GetType(), c.type);
    EXPECT_EQ(a[0].ToInt(), c.int_value);
    EXPECT_EQ(a[0].ToUInt64(), c.uint64_value);
    EXPECT_DOUBLE_EQ(a[0].ToDouble(), c.double_value);
  }
}

TEST(JsonReadTest, BooleansInAnyCase) {
  Array a = Deserialize("[TRUE, false, tRuE, FaLsE]").ToArray();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].GetType(), json::BoolVal);
  EXPECT_TRUE(a[0].ToBool());
  EXPECT_FALSE(a[1].ToBool());
  EXPECT_TRUE(a[2].ToBool());
  EXPECT_FALSE(a[3].ToBool());
}

TEST(JsonReadTest, DocumentsThatReadAsNull) {
  // One error at the top level nulls the entire document. The text "null" gives the same result,
  // so a caller cannot tell it from malformed input.
  for (const char* text : {
           R"({"a":1,})",         // comma after the last member
           R"({"":1})",           // empty key
           R"({"a" 1})",          // no colon
           R"({"a:1})",           // unterminated key
           "[123456789012345678901]",  // integer beyond 64 bits
           "[.5]",                // point before a digit
           "[1e5e2]",             // second exponent
           "[e5]",                // exponent before a digit
           "[abc]",               // not a literal
           "[1 [2]]",             // bracket inside a literal
           "[1}]",                // stray closing brace
           "[[1}]",               // mismatched nesting
           "[\"open]",            // unterminated string
           "42",                  // bare number
           "\"text\"",            // bare string
           "true",
           "",
           "   ",
           "null",
           "{",
       }) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(Deserialize(text).IsNull());
  }
}

TEST(JsonReadTest, NestedErrorsNullOnlyTheirContainer) {
  // A trailing comma inside a nested object makes that object null; the
  // outer object keeps it as a null member.
  Value v = Deserialize(R"({"in":{"a":1,},"b":2})");
  ASSERT_EQ(v.GetType(), json::ObjectVal);
  EXPECT_TRUE(v.HasKey("in"));
  EXPECT_TRUE(v["in"].IsNull());
  EXPECT_EQ(v["b"].ToInt(), 2);
  // In an array it is dropped.
  Array a = Deserialize(R"([{"a":1,},3])").ToArray();
  // The broken object became null, and arrays drop nulls, so 3 moves to index 0.
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].ToInt(), 3);
}

TEST(JsonReadTest, NestedDocumentWithWhiteSpace) {
  Value v = Deserialize(" \n\t{ \"m\" : [ 1 , [ 2 , 3 ] , { \"k\" : \"v\" } ] }\r\n ");
  ASSERT_EQ(v.GetType(), json::ObjectVal);
  Array m = v["m"].ToArray();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].ToInt(), 1);
  Array inner = m[1].ToArray();
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner[0].ToInt(), 2);
  EXPECT_EQ(inner[1].ToInt(), 3);
  EXPECT_EQ(static_cast<Object>(m[2])["k"].ToString(), "v");
  EXPECT_EQ(Deserialize("{ }").GetType(), json::ObjectVal);
  EXPECT_EQ(Deserialize("[ ]").GetType(), json::ArrayVal);
}

TEST(JsonReadTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // Builds a 1 wrapped in the given number of arrays, so the depth equals the argument.
  auto nested = [](int levels) {
    return std::string(levels, '[') + "1" + std::string(levels, ']');
  };
  Value ok = Deserialize(nested(json::kMaxNestingDepth));
  EXPECT_EQ(ok.GetType(), json::ArrayVal);
  // The limit is inclusive: kMaxNestingDepth levels are read and one more is refused.
  EXPECT_TRUE(Deserialize(nested(json::kMaxNestingDepth + 1)).IsNull());
  // Far past the limit; a reader that recursed once per level before checking the depth could run
  // out of stack here.
  EXPECT_TRUE(Deserialize(nested(200000)).IsNull());
  std::string objects;
  // The same for objects, whose levels must count towards the limit as well.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(100000, '}');
  EXPECT_TRUE(Deserialize(objects).IsNull());
  // Unterminated: brackets only, never closed.
  EXPECT_TRUE(Deserialize("[" + std::string(100000, '[') + "]").IsNull());
}

TEST(JsonReadTest, RoundTripOfWrittenDocument) {
  Object inner;
  inner["text"] = "line\nbreak \"quoted\" / \\";
  inner["n"] = -12;
  Array list;
  list.push_back(Value(1.25));
  list.push_back(Value(inner));
  list.push_back(Value(false));
  Object root;
  root["list"] = list;
  root["name"] = "kivo";
  std::string text = Serialize(Value(root));
  Value back = Deserialize(text);
  // Comparing texts is enough, because the writer's key order and spacing are fixed. The number
  // 1.25 is written as 1.250000 and reads back as the same value.
  EXPECT_EQ(Serialize(back), text);
}

TEST(JsonReadTest, KeysWithEscapedBytesComeBackAsTheyWere) {
  const std::string keys[] = {"a/b", "quo\"te", "back\\slash", std::string("ctl\x01\n\t", 6), "{\"x\":1}"};
  Object root;
  // Each key's length is its value, so a key that came back changed or under another member's
  // value would be noticed.
  for (const std::string& key : keys) root[key] = static_cast<int>(key.size());
  const std::string text = Serialize(Value(root));
  EXPECT_NE(text.find("\"a/b\""), std::string::npos) << text;  // '/' is not escaped in keys
  Value back = Deserialize(text);
  ASSERT_EQ(back.GetType(), json::ObjectVal);
  for (const std::string& key : keys) {
    ASSERT_TRUE(back.HasKey(key)) << key;
    EXPECT_EQ(back[key].ToInt(), static_cast<int>(key.size())) << key;
  }
  EXPECT_EQ(Serialize(back), text);
}

// Each level's closing bracket is found once for the whole document: a
// large document nested to the limit reads in one pass, not one per level.
TEST(JsonReadTest, ALargeDeeplyNestedDocumentIsMatchedOnce) {
  // The array at the centre is a level too, so the objects and the array together reach exactly
  // the limit.
  const int levels = json::kMaxNestingDepth - 1;
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{\"k\":";
  // The long string makes every extra scan expensive: finding the end again at each level would
  // pass over these 2.5 million bytes once per level.
  text += "[\"" + std::string(2500000, 'x') + "\"]";
  text += std::string(static_cast<size_t>(levels), '}');
  Value root = Deserialize(text);
  Value* v = &root;
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(v->GetType(), json::ObjectVal) << i;
    // Follows a reference into the tree, so the large string is not copied at each level. If the
    // key were missing, operator[] would add a null and the kind check in the next round would
    // fail.
    v = &(*v)["k"];
  }
  ASSERT_EQ(v->GetType(), json::ArrayVal);
  EXPECT_EQ(v->ToArray()[0].ToString().size(), 2500000u);
}

TEST(JsonReadTest, MutatedDocumentsNeverCrash) {
  // Seeded byte mutations of a document that uses every construct: whatever
  // the reader makes of them, what it returns can be written and read back.
  const std::string base =
      R"({"a":[1,-2,3.5e1,"x\"y\u00e9\ud83d\ude00",{"b":null,"c":[true,FALSE]}],"d":"\\"})";
  // Mostly characters with a meaning in JSON, so that insertions tend to disturb the structure and
  // not just the text.
  const char alphabet[] = "{}[]\",:\\ute0.-+ \n9";
  // The fixed seed gives the same mutations on each run, so a failure can be repeated.
  std::mt19937 random(1234);
  for (int round = 0; round < 5000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      // May equal the length: an insertion then appends, while the other two edits do nothing.
      const size_t at = random() % (text.size() + 1);
      switch (random() % 3) {
        // The subtraction leaves out the terminating zero byte of the array.
        case 0: text.insert(at, 1, alphabet[random() % (sizeof(alphabet) - 1)]); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = static_cast<char>(random() % 256); break;
      }
    }
    Value v = Deserialize(text);
    // Null is an allowed answer to a damaged document; what matters is that anything else the
    // reader accepts can be written and read again.
    if (v.IsNull()) continue;
    std::string written = Serialize(v);
    EXPECT_FALSE(Deserialize(written).IsNull()) << text;
  }
}

}  // namespace
