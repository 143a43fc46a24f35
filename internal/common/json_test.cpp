/*
 * Pins down the exact output, decoded values and error messages of the JSON encoder and decoders,
 * by comparing them with literals or with one another. A record lists its fields in a visit
 * template that hands each name and member to a visitor, so one list serves both writing and
 * reading, and its order is the order of the written keys. Encoding comes first, then parsing the
 * first value of a text, strict decoding, and the lenient state decoding from a Value. Decoding
 * state straight from text is checked against that Value path: the same preset and text go through
 * both, and the encoded record, the unread rest or the error must agree.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace common::json {
namespace {

// The defaults differ from zero, which makes a freshly built element recognisable after decoding:
// an entry whose text has no port key shows 51820, and one without an enabled key shows true.
struct Peer {
  std::string name;
  std::uint16_t port = 51820;
  bool enabled = true;
  // Members are passed as lvalues, so a decoding visitor can assign through them. The names given
  // here are the JSON keys and match exactly, including case.
  template <class V> void visit(V& v) {
    v("name", name);
    v("port", port);
    v("enabled", enabled);
  }
};

struct Scope {
  std::string mode;
  // Three states must stay distinct: no value is written as null, an empty vector as [], and a
  // filled one as its list. Collapsing the first two would lose information on a round trip.
  std::optional<std::vector<std::string>> server_ids;
  template <class V> void visit(V& v) {
    v("mode", mode);
    v("server_ids", server_ids);
  }
};

struct State {
  int schema = 2;
  std::int64_t revision = 0;
  // Declared ahead of alpha, so output that sorted record keys instead of following the visit
  // order would not match the expected texts.
  std::string zebra = "z";
  std::string alpha;
  std::map<std::string, Peer> peers;
  std::vector<Peer> list;
  std::optional<Peer> extra;
  Scope scope;
  // The non-empty default tells an absent key, which leaves "default" in place, from a null, which
  // empties the vector.
  std::vector<std::string> tags{"default"};
  Value raw;
  template <class V> void visit(V& v) {
    v("schema", schema);
    v("revision", revision);
    v("zebra", zebra);
    v("alpha", alpha);
    v("peers", peers);
    v("list", list);
    v("extra", extra);
    v("scope", scope);
    v("tags", tags);
    v("raw", raw);
  }
};

// Each field is visited with kOmitEmpty, one for each kind of member whose emptiness is judged
// differently. The nested record is still written when all its own members are empty, and an
// optional counts as empty when it holds no value, whatever the value inside would be.
struct Omit {
  bool b = false;
  int i = 0;
  double d = 0;
  std::string s;
  std::vector<int> v;
  std::map<std::string, int> m;
  std::optional<int> o;
  std::optional<std::vector<int>> ov;
  Scope rec;
  Value raw;
  template <class V> void visit(V& vis) {
    vis("b", b, kOmitEmpty);
    vis("i", i, kOmitEmpty);
    vis("d", d, kOmitEmpty);
    vis("s", s, kOmitEmpty);
    vis("v", v, kOmitEmpty);
    vis("m", m, kOmitEmpty);
    vis("o", o, kOmitEmpty);
    vis("ov", ov, kOmitEmpty);
    vis("rec", rec, kOmitEmpty);
    vis("raw", raw, kOmitEmpty);
  }
};

// A type with its own JSON form: a text "a/b".
struct Pair {
  // The first member holds the text before the first slash, the second everything after it; either
  // may be empty.
  std::string a, b;
};
// Pair has no visit member, so the library reaches these two functions through argument-dependent
// lookup. They have to stay in the same namespace as Pair to be found from templates defined in
// the header.
Value toJsonValue(const Pair& p) { return p.a + "/" + p.b; }
// Null does not reach this function when a record is decoded: the null check in the custom-type
// test keeps the old pair, whereas a null passed in here would be refused as not being text.
void fromJsonValue(const Value& v, Pair& p, DecodeMode) {
  if (!v.is_string()) throw Error("json: pair must be text");
  auto text = v.get<std::string>();
  auto slash = text.find('/');
  if (slash == std::string::npos) throw Error("json: pair needs a slash");
  // Splits at the first slash, so "a/b/c" gives "a" and "b/c", and "/" gives two empty texts. The
  // assignment comes after both checks, which leaves the old pair untouched when the text is
  // refused.
  p = {text.substr(0, slash), text.substr(slash + 1)};
}

struct WithPair {
  Pair pair;
  std::optional<Pair> maybe;
  template <class V> void visit(V& v) {
    v("pair", pair);
    v("maybe", maybe, kOmitEmpty);
  }
};

// Turns the outcome of a call into text that can be compared in one expectation. Only Error is
// caught, so an exception of another type escapes and fails the test. The result for a call that
// succeeds lacks the "json: " prefix and cannot be mistaken for an expected message.
std::string errorOf(auto&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(JsonEncode, Strings) {
  struct Case {
    // Held as std::string because one input contains a zero byte; it is built with an explicit
    // length of 6, since a plain C string would end at that byte.
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), R"("\u0000\u0001\u0008\u000c\u001f)"
                                                   "\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\u2028\u2029\u2027\u202a", "\"\\u2028\\u2029\u2027\u202a\""},
      {"h\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd", "\"h\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      // invalid UTF-8: every bad byte becomes one \ufffd
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},                    // truncated
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xf0\x90\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // The typed encoder and the Value encoder must agree on each string, so a change to escaping
    // has to reach both.
    EXPECT_EQ(encode(c.in), c.want) << c.in;
    EXPECT_EQ(encodeValue(Value(c.in)), c.want) << c.in;
  }
  // keys are escaped the same way
  std::map<std::string, int> m{{"<k>", 1}};
  EXPECT_EQ(encode(m), R"({"\u003ck\u003e":1})");
}

// Strings are scanned a word at a time: an escape at each place in and
// around a word, as a value and as a key.
TEST(JsonEncode, EscapesAtEveryPlaceInAWord) {
  // Holds pieces that need an escape next to pieces that do not, such as "~", 0x7f and a two-byte
  // character. The latter catch a scan that stops correctly but then escapes too much.
  const struct {
    std::string in, want;
  } escapes[] = {
      {"\"", "\\\""},      {"\\", "\\\\"},           {"\n", "\\n"},       {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"}, {"<", "\\u003c"},         {"&", "\\u0026"},    {"\x7f", "\x7f"},
      {"~", "~"},          {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\\ufffd"}, {"\xe2\x80\xa9", "\\u2029"},
  };
  for (const auto& e : escapes) {
    // With eight-byte words, 0 to 17 leading bytes place the piece at each offset of the first two
    // words and just beyond them, while 0 to 9 trailing bytes vary what remains for the tail of
    // the scan. That makes 180 texts for each piece.
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after = 0; after <= 9; ++after) {
        const std::string in = std::string(before, 'a') + e.in + std::string(after, 'b');
        const std::string want = '"' + std::string(before, 'a') + e.want + std::string(after, 'b') + '"';
        ASSERT_EQ(encode(in), want) << in;
        ASSERT_EQ(encode(std::map<std::string, int>{{in, 1}}), "{" + want + ":1}") << in;
      }
    }
  }
}

TEST(JsonEncode, Numbers) {
  struct Case {
    double in;
    const char* want;
  };
  // Doubles are written with the fewest digits that read back to the same value, so 0.1 stays
  // short while 0.1 + 0.2 needs 17 digits. Exponent form starts at 1e21 and below 1e-6: 1e20 is
  // spelled out in full and 0.000001 stays decimal, but 1e-7 does not. Negative zero keeps its
  // sign.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.in), c.want) << c.want;
    EXPECT_EQ(encodeValue(Value(c.in)), c.want) << c.want;
  }
  // Integers must not pass through double, which cannot hold the uint64 maximum exactly. The
  // int8_t case guards against an eight-bit integer being written as a character.
  EXPECT_EQ(encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(encode(std::int8_t{-5}), "-5");
  EXPECT_EQ(encode(std::uint16_t{65535}), "65535");
  // JSON has no form for NaN or the infinities, so they are refused rather than written as null.
  // The conversion to a Value refuses them too, before any text is made.
  EXPECT_EQ(errorOf([] { encode(std::nan("")); }), "json: unsupported value: NaN");
  EXPECT_EQ(errorOf([] { encode(-std::numeric_limits<double>::infinity()); }),
            "json: unsupported value: -Inf");
  EXPECT_EQ(errorOf([] { toValue(std::numeric_limits<double>::infinity()); }),
            "json: unsupported value: +Inf");
}

TEST(JsonEncode, RecordOrderMapsAndAbsence) {
  State s;
  // Map entries come out in byte order of their keys, whatever the order of insertion: "Za" starts
  // with 0x5a, "zz" with 0x7a, and the accented key with 0xc3, which sorts last because
  // std::string compares bytes as unsigned.
  s.peers["zz"] = {"b", 1, false};
  s.peers["Za"] = {"a", 2, true};
  s.peers["\xc3\xa9"] = {};
  s.list = {{"x", 3, true}};
  // A Value object keeps the order in which its keys were read, so "z" stays ahead of "a" here,
  // unlike the keys of a std::map.
  s.raw = parseFirst(R"({"z":1,"a":[true,null]})");
  EXPECT_EQ(encode(s),
            R"({"schema":2,"revision":0,"zebra":"z","alpha":"",)"
            R"("peers":{"Za":{"name":"a","port":2,"enabled":true},)"
            R"("zz":{"name":"b","port":1,"enabled":false},)"
            "\"\xc3\xa9\":{\"name\":\"\",\"port\":51820,\"enabled\":true}},"
            R"("list":[{"name":"x","port":3,"enabled":true}],"extra":null,)"
            R"("scope":{"mode":"","server_ids":null},"tags":["default"],"raw":{"z":1,"a":[true,null]}})");

  State empty;
  empty.tags.clear();
  EXPECT_EQ(encode(empty),
            R"({"schema":2,"revision":0,"zebra":"z","alpha":"","peers":{},"list":[],"extra":null,)"
            R"("scope":{"mode":"","server_ids":null},"tags":[],"raw":null})");

  Scope a{"x", std::nullopt}, b{"x", std::vector<std::string>{}}, c{"x", std::vector<std::string>{"s1"}};
  EXPECT_EQ(encode(a), R"({"mode":"x","server_ids":null})");
  EXPECT_EQ(encode(b), R"({"mode":"x","server_ids":[]})");
  EXPECT_EQ(encode(c), R"({"mode":"x","server_ids":["s1"]})");
  // std::vector<bool> yields proxy objects instead of bool references, so it exercises element
  // handling that an ordinary vector would not.
  EXPECT_EQ(encode(std::vector<bool>{true, false}), "[true,false]");
}

TEST(JsonEncode, OmitEmpty) {
  Omit o;
  EXPECT_EQ(encode(o), R"({"rec":{"mode":"","server_ids":null}})");
  // An optional that holds zero or an empty list is still written, because the caller set it. Only
  // the state without a value is left out.
  o.o = 0;
  o.ov = std::vector<int>{};
  EXPECT_EQ(encode(o), R"({"o":0,"ov":[],"rec":{"mode":"","server_ids":null}})");
  Omit full;
  full.b = true;
  full.i = -1;
  full.d = 0.5;
  full.s = "s";
  full.v = {1};
  full.m = {{"k", 0}};
  // An empty array is not null, so it is written as [] although the field carries kOmitEmpty. For
  // a Value, only null is shown here to be left out.
  full.raw = Value::array();
  EXPECT_EQ(encode(full), R"({"b":true,"i":-1,"d":0.5,"s":"s","v":[1],"m":{"k":0},)"
                          R"("rec":{"mode":"","server_ids":null},"raw":[]})");
  Omit negZero;
  // Negative zero compares equal to zero and is therefore omitted, even though the encoder would
  // write it as -0 in a field without the flag.
  negZero.d = -0.0;
  EXPECT_EQ(encode(negZero), R"({"rec":{"mode":"","server_ids":null}})");
}

TEST(JsonEncode, Indent) {
  // Empty containers stay on one line as {} or [] at any depth, whether they come from a map, a
  // vector or a Value. Non-empty ones put each member on its own line, two spaces deeper by
  // default.
  State s;
  s.tags.clear();
  s.list = {{"x", 3, true}};
  s.scope.server_ids = std::vector<std::string>{"a", "b"};
  s.raw = Value::object();
  EXPECT_EQ(encodeIndent(s),
            "{\n"
            "  \"schema\": 2,\n"
            "  \"revision\": 0,\n"
            "  \"zebra\": \"z\",\n"
            "  \"alpha\": \"\",\n"
            "  \"peers\": {},\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"name\": \"x\",\n"
            "      \"port\": 3,\n"
            "      \"enabled\": true\n"
            "    }\n"
            "  ],\n"
            "  \"extra\": null,\n"
            "  \"scope\": {\n"
            "    \"mode\": \"\",\n"
            "    \"server_ids\": [\n"
            "      \"a\",\n"
            "      \"b\"\n"
            "    ]\n"
            "  },\n"
            "  \"tags\": [],\n"
            "  \"raw\": {}\n"
            "}");
  // The second argument is the text repeated once per level, so a tab replaces the two spaces.
  EXPECT_EQ(encodeIndent(std::vector<int>{1, 2}, "\t"), "[\n\t1,\n\t2\n]");
  EXPECT_EQ(encodeIndent(std::string("<")), R"("\u003c")");
  EXPECT_EQ(encodeValueIndent(parseFirst(R"({"b":[],"a":{"c":null}})")),
            "{\n  \"b\": [],\n  \"a\": {\n    \"c\": null\n  }\n}");
}

TEST(JsonParseFirst, RestAfterTheFirstValue) {
  struct Case {
    std::string in;
    std::string value;  // compact form of the value
    std::string rest;
  };
  // Leading white space is consumed, but white space after the value stays in the rest. A number
  // ends where the JSON grammar allows no more: "0123" gives 0 and leaves "123", since a leading
  // zero cannot be followed by digits, and "1-" gives 1 and leaves "-".
  const Case cases[] = {
      {"{}", "{}", ""},
      {" {\"a\":1} \n", R"({"a":1})", " \n"},
      {"[1,2]x", "[1,2]", "x"},
      {"{}{}", "{}", "{}"},
      {"\"s\" 1", R"("s")", " 1"},
      {"true false", "true", " false"},
      {"null", "null", ""},
      {"12", "12", ""},
      {"12 ", "12", " "},
      {" -1.5e3,", "-1500", ","},
      {"0123", "0", "123"},
      {"1-", "1", "-"},
      {"7]", "7", "]"},
  };
  for (const auto& c : cases) {
    // A view owns no text; the input it is compared for stays alive in the table throughout the
    // loop.
    std::string_view rest;
    Value v = parseFirst(c.in, &rest);
    EXPECT_EQ(encodeValue(v), c.value) << c.in;
    EXPECT_EQ(rest, c.rest) << c.in;
  }
}

TEST(JsonParseFirst, RepeatedKeysKeepFirstPlaceAndLastValue) {
  EXPECT_EQ(encodeValue(parseFirst(R"({"b":1,"a":2,"b":3})")), R"({"b":3,"a":2})");
  // past the size where keys are found through an index
  std::string text = "{", want = "{";
  // Builds k0 to k39, then repeats k3 and k30 with negative values at the end. The expected text
  // carries -3 and -30 at the original places of those keys, so both an appended duplicate and a
  // lost update would show.
  for (int i = 0; i < 40; ++i) {
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    want += "\"k" + std::to_string(i) + "\":" + std::to_string(i == 3 || i == 30 ? -i : i) + ",";
  }
  text += R"("k3":-3,"k30":-30})";
  // Overwrites the comma left by the last turn of the loop with the closing brace.
  want.back() = '}';
  EXPECT_EQ(encodeValue(parseFirst(text)), want);
}

TEST(JsonParseFirst, Errors) {
  // Only the prefix is checked for these, so the wording of each syntax error remains free to
  // change.
  for (std::string bad : {"", "   ", "{", "[1,]", "tru", "{\"a\" 1}", "\"\x01\"", "-", "1.", "[1"}) {
    auto err = errorOf([&] { parseFirst(bad); });
    EXPECT_TRUE(err.starts_with("json: ") && err != "no error") << bad << ": " << err;
  }
  // The parser's message never quotes the input.
  auto err = errorOf([] {
    // The control byte is illegal inside a string and comes right after the secret text, so
    // parsing fails at the moment that text would be easiest to quote. It sits in an ordinary
    // literal because a raw one would not turn \x01 into a byte.
    parseFirst(R"({"password":"s3cret)"
               "\x01\"}");
  });
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
  EXPECT_TRUE(err.starts_with("json: ")) << err;
  // The message shows the first byte, 0xef, as the character U+00EF, encoded in UTF-8 as c3 af.
  // This keeps the message itself valid UTF-8.
  EXPECT_EQ(errorOf([] { parseFirst("\xef\xbb\xbf{}"); }),
            "json: invalid character '\xc3\xaf' looking for beginning of value");

  // Exactly 10000 nested arrays are accepted, and one more is refused. The size is 1 because the
  // outermost array holds a single element, the next array.
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  EXPECT_EQ(parseFirst(deep).size(), 1u);
  std::string tooDeep = "[" + deep + "]";
  EXPECT_EQ(errorOf([&] { parseFirst(tooDeep); }), "json: exceeded max depth");
  std::string deepObjects;
  // These objects are never closed, yet the error is about depth and not about a text cut short.
  // The limit is thus applied while descending, before the end of the input is reached.
  for (int i = 0; i < 10001; ++i) deepObjects += "{\"a\":";
  EXPECT_EQ(errorOf([&] { parseFirst(deepObjects); }), "json: exceeded max depth");
}

// An object with more keys than are looked up linearly, then `tail`.
std::string manyKeysThen(const std::string& tail) {
  // Each of the 40 entries ends with a comma, so the tail has to be at least one complete member
  // or the text is not valid JSON. The two closing braces end the peers object and the record.
  std::string text = R"({"peers":{)";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":{},";
  return text + tail + "}}";
}

TEST(JsonDecodeStrict, Refusals) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The path in a message joins field names and leaves out list positions and map keys, giving
  // list.port and peers.port. A number refused by an integer field is printed by value, so 1e2
  // appears as 100, and even 1.0 is refused because it was not written as an integer. A repeated
  // map key is reported before its value is decoded: the second k7 holds a number, yet the error
  // names the duplicate and not the type.
  const Case cases[] = {
      {R"({"schema":2} x)", "json: trailing data"},
      {R"({"schema":2}{})", "json: trailing data"},
      {R"({"Schema":2})", "json: unknown field \"Schema\""},
      {R"({"nope":1})", "json: unknown field \"nope\""},
      {R"({"list":[{"name":"a"},{"name":"b","x":1}]})", "json: unknown field \"x\""},
      {R"({"peers":{"p":{"port":1,"<y>":2}}})", R"(json: unknown field "<y>")"},
      {R"({"extra":{"bad":true}})", "json: unknown field \"bad\""},
      {R"({"scope":{"mode":"m","server_ids":[],"more":1}})", "json: unknown field \"more\""},
      // A repeated key is refused wherever it stands, not settled by "the last wins".
      {R"({"schema":2,"schema":3})", "json: duplicate key \"schema\""},
      {R"({"scope":{"mode":"m","mode":"all"}})", "json: duplicate key \"mode\""},
      {R"({"list":[{"name":"a"},{"name":"b","name":"c"}]})", "json: duplicate key \"name\""},
      {R"({"peers":{"p":{"port":1},"p":{"port":2}}})", "json: duplicate key \"p\""},
      {manyKeysThen("\"k7\":1"), "json: duplicate key \"k7\""},
      {R"({"schema":"2"})", "json: cannot unmarshal string into field schema of type int32"},
      {R"({"schema":2.5})", "json: cannot unmarshal number 2.5 into field schema of type int32"},
      {R"({"schema":1e2})", "json: cannot unmarshal number 100 into field schema of type int32"},
      {R"({"schema":1.0})", "json: cannot unmarshal number 1 into field schema of type int32"},
      {R"({"schema":2147483648})",
       "json: cannot unmarshal number 2147483648 into field schema of type int32"},
      {R"({"revision":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field revision of type int64"},
      {R"({"list":[{"port":65536}]})",
       "json: cannot unmarshal number 65536 into field list.port of type uint16"},
      {R"({"peers":{"p":{"port":-1}}})",
       "json: cannot unmarshal number -1 into field peers.port of type uint16"},
      {R"({"list":[{"enabled":1}]})", "json: cannot unmarshal number into field list.enabled of type bool"},
      {R"({"zebra":true})", "json: cannot unmarshal bool into field zebra of type string"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field tags of type []string"},
      {R"({"tags":[1]})", "json: cannot unmarshal number into field tags of type string"},
      {R"({"peers":[]})", "json: cannot unmarshal array into field peers of type map[string]struct"},
      {R"({"scope":[]})", "json: cannot unmarshal array into field scope of type struct"},
      {R"([])", "json: cannot unmarshal array into value of type struct"},
      {R"({"extra":"x"})", "json: cannot unmarshal string into field extra of type struct"},
  };
  for (const auto& c : cases) {
    // A new record for each case keeps whatever a failed decode may have written out of the next
    // one.
    State s;
    EXPECT_EQ(errorOf([&] { decodeStrict(c.in, s); }), c.want) << c.in;
  }
}

TEST(JsonDecodeStrict, NullAbsentAndEmpty) {
  struct Case {
    std::string in;
    std::optional<std::vector<std::string>> want;
  };
  const std::vector<std::string> preset{"keep"};
  const Case cases[] = {
      {R"({"mode":"m"})", preset},  // absent keeps the preset
      {R"({"mode":"m","server_ids":null})", std::nullopt},
      {R"({"mode":"m","server_ids":[]})", std::vector<std::string>{}},
      {R"({"mode":"m","server_ids":["a","b"]})", std::vector<std::string>{"a", "b"}},
  };
  for (const auto& c : cases) {
    // Starting from a filled optional is what separates the outcomes: an absent key keeps "keep",
    // null removes the value, and [] replaces it with an empty list.
    Scope s{"preset", preset};
    decodeStrict(c.in, s);
    EXPECT_EQ(s.mode, "m");
    EXPECT_EQ(s.server_ids, c.want) << c.in;
    // and the encoder gives the three apart again
    Scope back;
    decodeStrict(encode(s), back);
    EXPECT_EQ(back.server_ids, s.server_ids) << c.in;
  }

  // Null means different things by kind of member. Numbers, strings and nested records keep what
  // they had, vectors and maps are emptied, an optional loses its value, and a Value becomes null.
  State s;
  s.zebra = "kept";
  s.peers["p"] = {};
  s.extra = Peer{};
  decodeStrict(
      R"( {"schema":null,"zebra":null,"tags":null,"peers":null,"extra":null,"raw":null,"scope":null} )", s);
  EXPECT_EQ(s.schema, 2);
  EXPECT_EQ(s.zebra, "kept");
  EXPECT_TRUE(s.tags.empty());
  EXPECT_TRUE(s.peers.empty());
  EXPECT_FALSE(s.extra.has_value());
  EXPECT_TRUE(s.raw.is_null());

  State top;
  decodeStrict("null", top);
  EXPECT_EQ(top.zebra, "z");
}

TEST(JsonDecodeStrict, NumberEdges) {
  std::int64_t i64 = 0;
  // The extremes of both 64-bit types must arrive exactly, which rules out parsing integers by way
  // of a double with its 53 bits of precision.
  decodeStrict("-9223372036854775808", i64);
  EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::min());
  std::uint64_t u64 = 0;
  decodeStrict("18446744073709551615", u64);
  EXPECT_EQ(u64, std::numeric_limits<std::uint64_t>::max());
  // Comparing rfind at position 0 with 0 tests for a prefix. The digits that follow are left open,
  // because this number fits no 64-bit integer.
  EXPECT_EQ(
      errorOf([&] { decodeStrict("18446744073709551616", u64); }).rfind("json: cannot unmarshal number", 0),
      0u);
  EXPECT_EQ(errorOf([&] { decodeStrict("-1", u64); }),
            "json: cannot unmarshal number -1 into value of type uint64");
  std::int8_t i8 = 0;
  decodeStrict("-128", i8);
  EXPECT_EQ(i8, -128);
  EXPECT_EQ(errorOf([&] { decodeStrict("128", i8); }),
            "json: cannot unmarshal number 128 into value of type int8");
  double d = 0;
  decodeStrict("3", d);
  EXPECT_EQ(d, 3.0);
  decodeStrict("-0.0", d);
  // The sign bit has to be asked for, since -0.0 == 0.0 would hold even if the sign had been lost.
  EXPECT_TRUE(std::signbit(d));
  // A subnormal result is accepted and keeps its value, while 1e400 below, which is beyond the
  // range of a double, is refused and not turned into infinity.
  decodeStrict("1e-320", d);
  EXPECT_EQ(encode(d), "1e-320");
  EXPECT_EQ(errorOf([&] { decodeStrict("\"1\"", d); }),
            "json: cannot unmarshal string into value of type float64");
  EXPECT_TRUE(errorOf([&] { decodeStrict("1e400", d); }).starts_with("json: "));
  // every double survives a round trip
  for (double x : {0.1, 1e21, 1e-7, 5e-324, 123456789012345678901.0, -1.7976931348623157e308, 2.5}) {
    double y = 0;
    decodeStrict(encode(x), y);
    EXPECT_EQ(x, y) << encode(x);
  }
}

TEST(JsonDecodeState, InPlaceAndLenient) {
  State s;
  s.alpha = "preset";
  // The text below leaves out "old", repeats "p" and adds "q", so the three entries show a kept, a
  // rebuilt and a new map element. For "p" the port goes from 2 to the default 51820, not to the
  // old 2, because the entry is built afresh.
  s.peers["old"] = {"old", 1, false};
  s.peers["p"] = {"was", 2, false};
  s.list = {{"a", 1, true}, {"b", 2, true}};
  s.extra = Peer{"e", 7, false};
  s.scope.mode = "kept";
  Value v = parseFirst(R"({
    "schema": 3, "unknown": {"deep": [1]},
    "peers": {"p": {"name": "new", "future": 1}, "q": {"port": 9}},
    "list": [{"name": "c", "x": 0}],
    "extra": {"port": 8},
    "scope": {"server_ids": ["s"], "future": true}
  })");
  decodeState(v, s);
  EXPECT_EQ(s.schema, 3);
  EXPECT_EQ(s.alpha, "preset");
  EXPECT_EQ(s.zebra, "z");
  // maps merge; each decoded entry starts from a fresh element
  ASSERT_EQ(s.peers.size(), 3u);
  EXPECT_EQ(s.peers["old"].name, "old");
  EXPECT_EQ(s.peers["p"].name, "new");
  EXPECT_EQ(s.peers["p"].port, 51820);
  EXPECT_EQ(s.peers["q"].port, 9);
  EXPECT_TRUE(s.peers["q"].enabled);
  // vectors are replaced
  ASSERT_EQ(s.list.size(), 1u);
  EXPECT_EQ(s.list[0].name, "c");
  EXPECT_EQ(s.list[0].port, 51820);
  // a present optional record and a nested record decode in place
  ASSERT_TRUE(s.extra.has_value());
  EXPECT_EQ(s.extra->name, "e");
  EXPECT_EQ(s.extra->port, 8);
  EXPECT_EQ(s.scope.mode, "kept");
  EXPECT_EQ(s.scope.server_ids, std::vector<std::string>{"s"});
  EXPECT_EQ(s.tags, std::vector<std::string>{"default"});

  State fromNull;
  fromNull.extra.reset();
  // With no Peer present to decode into, the optional first gets a default one, which is why the
  // missing port reads 51820. A Peer already present would have kept its own port, as above.
  decodeState(parseFirst(R"({"extra":{"name":"n"}})"), fromNull);
  ASSERT_TRUE(fromNull.extra.has_value());
  EXPECT_EQ(fromNull.extra->port, 51820);

  // type mismatches are still refused
  State bad;
  EXPECT_EQ(errorOf([&] { decodeState(parseFirst(R"({"peers":{"p":{"port":"x"}}})"), bad); }),
            "json: cannot unmarshal string into field peers.port of type uint16");
}

TEST(JsonCustom, HookAndRoundTrip) {
  WithPair w{{"a", "b"}, std::nullopt};
  EXPECT_EQ(encode(w), R"({"pair":"a/b"})");
  w.maybe = Pair{"", ""};
  EXPECT_EQ(encode(w), R"({"pair":"a/b","maybe":"/"})");
  WithPair back;
  decodeStrict(R"({"pair":"x/y","maybe":"p/q"})", back);
  EXPECT_EQ(back.pair.a, "x");
  EXPECT_EQ(back.maybe->b, "q");
  // A null leaves the pair as it was, so the earlier "x" is still there afterwards.
  decodeStrict(R"({"pair":null})", back);
  EXPECT_EQ(back.pair.a, "x");
  EXPECT_EQ(errorOf([&] { decodeStrict(R"({"pair":"xy"})", back); }), "json: pair needs a slash");
  EXPECT_EQ(toValue(w), parseFirst(R"({"pair":"a/b","maybe":"/"})"));
}

// The flag on the plain time has no effect, since even zero seconds is a real moment and is
// written as 1970-01-01T00:00:00Z. For the optional time it leaves the key out when there is no
// value.
struct Stamped {
  SysTime at{};
  std::optional<SysTime> later;
  template <class V> void visit(V& v) {
    v("at", at, kOmitEmpty);
    v("later", later, kOmitEmpty);
  }
};

TEST(JsonTime, RFC3339TextsInUTC) {
  Stamped s;
  // 1735689599 seconds is the last second of 2024 in UTC, and the 999 milliseconds become the
  // fraction .999 without trailing zeros.
  s.at = SysTime(std::chrono::seconds(1735689599) + std::chrono::milliseconds(999));
  EXPECT_EQ(encode(s), R"({"at":"2024-12-31T23:59:59.999Z"})");
  s.at = SysTime(std::chrono::seconds(0));
  EXPECT_EQ(encode(s), R"({"at":"1970-01-01T00:00:00Z"})") << "a time is never left out";

  Stamped back;
  // The offset is applied on reading: 11:30:05.7 at +02:00 is stored as 09:30:05.7 UTC and is
  // formatted that way from then on.
  decodeStrict(R"({"at":"2025-03-14T11:30:05.7+02:00","later":"2025-03-14T09:30:06Z"})", back);
  EXPECT_EQ(formatRFC3339Nano(back.at), "2025-03-14T09:30:05.7Z");
  ASSERT_TRUE(back.later);
  EXPECT_EQ(formatRFC3339Nano(*back.later), "2025-03-14T09:30:06Z");
  // Null keeps the plain time but clears the optional one, following the same rule as for numbers
  // and other optionals.
  decodeStrict(R"({"at":null,"later":null})", back);
  EXPECT_EQ(formatRFC3339Nano(back.at), "2025-03-14T09:30:05.7Z");
  EXPECT_FALSE(back.later);

  // A space in place of the T is refused. The message names the field without repeating the text
  // it held.
  EXPECT_EQ(errorOf([&] { decodeStrict(R"({"at":"2025-03-14 09:30:05Z"})", back); }),
            "json: field at is not an RFC 3339 time");
  EXPECT_EQ(errorOf([&] { decodeStrict(R"({"at":5})", back); }),
            "json: cannot unmarshal number into field at of type time.Time");
}

// The state decoder straight from text must give what the Value path gives:
// the same record (presets, merges and replacements included), the same
// rest after the value, or the same error.
struct Mixed {
  // Combines kinds that State lacks: a type with its own hook inside a vector inside a map,
  // optional records in a list, times, and Values as map elements. Two members start out filled,
  // so a decode that fails to replace or clear them is noticed.
  std::map<std::string, std::vector<Pair>> pairs;
  std::vector<std::optional<Peer>> maybe_peers{Peer{"preset", 1, false}};
  Stamped stamped;
  std::optional<std::string> note = "preset";
  std::map<std::string, Value> raws;
  template <class V> void visit(V& v) {
    v("pairs", pairs);
    v("maybe_peers", maybe_peers);
    v("stamped", stamped);
    v("note", note);
    v("raws", raws);
  }
};

// Runs one of the two paths on a copy of the preset and folds the outcome into a single text,
// which lets records without an equality operator be compared. The rest starts as a marker, so a
// path that forgets to set it gives a different result. After an error only the message is
// compared, not the partly filled record.
template <class T> std::string stateResult(const T& preset, std::string_view text, bool fromText) {
  T out = preset;
  std::string_view rest = "(unset)";
  try {
    if (fromText) {
      decodeStateText(text, out, &rest);
    } else {
      decodeState(parseFirst(text, &rest), out);
    }
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
  return encode(out) + " rest: " + std::string(rest);
}

TEST(JsonDecodeStateText, GivesWhatTheValuePathGives) {
  State preset;
  preset.alpha = "preset";
  preset.peers["old"] = {"old", 1, false};
  preset.peers["p"] = {"was", 2, false};
  preset.list = {{"a", 1, true}};
  preset.extra = Peer{"e", 7, false};
  preset.scope.mode = "kept";
  preset.raw = parseFirst(R"({"was":1})");
  // One level past the limit and properly closed, so depth is the sole thing wrong with it.
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  const struct {
    const char* what;
    std::string text;
    // A repeated record key cannot be decoded directly, because records are filled in place: two
    // scope objects would merge and leave mode "a", whereas the Value path keeps just the last
    // object and mode stays "kept". A repeated map key can, since each entry starts fresh: the
    // second "p" ends up with name "two" and port 51820, not 3.
    bool direct;  // decoded without building the Value first
  } cases[] = {
      {"fields, merges, replacements and undeclared keys",
       R"({"schema": 3, "unknown": {"deep": [1, {"x": [null]}]}, "peers": {"p": {"name": "new", "future": 1},
          "q": {"port": 9}}, "list": [{"name": "c", "x": 0}, null, {}], "extra": {"port": 8},
          "scope": {"server_ids": ["s"], "future": true}, "tags": [], "revision": -5})",
       true},
      {"nulls", R"({"extra": null, "list": null, "peers": null, "scope": null, "alpha": null, "raw": null})",
       true},
      {"a Value with a key repeated inside it", R"({"raw": {"k": [1, {"a": null}], "k": 2, "b": 1.5e300}})",
       true},
      {"a scalar Value", R"({"raw": "text"})", true},
      {"a map key given twice", R"({"peers": {"p": {"name": "one", "port": 3}, "p": {"name": "two"}}})",
       true},
      {"a record key given twice", R"({"scope": {"mode": "a"}, "scope": {"server_ids": ["x"]}})", false},
      {"a scalar key given twice", R"({"schema": 1, "schema": 2})", false},
      {"an undeclared key given twice", R"({"u": {"a": 1}, "u": [2], "schema": 5})", true},
      {"a text after the value", R"({"schema": 1} {"x": 2})", true},
      {"white space before and after", " \n{\"alpha\": \"x\"}\t ", true},
      {"a string into a number", R"({"peers": {"p": {"port": "x"}}})", false},
      {"a fraction into an integer", R"({"schema": 1.5})", false},
      {"an out-of-range integer", R"({"peers": {"p": {"port": 70000}}})", false},
      {"an object into a list", R"({"list": {"name": "a"}})", false},
      {"a list into a record", R"({"scope": ["a"]})", false},
      {"a list into a map", R"({"peers": []})", false},
      {"an object into a string", R"({"alpha": {}})", false},
      {"a number at the top", "5", false},
      {"a list at the top", "[1]", false},
      {"a syntax error after a type error", R"({"alpha": 1, )", false},
      {"a syntax error", R"({"schema": 3,)", false},
      {"an unterminated string", "{\"alpha\": \"x", false},
      {"a byte order mark", "\xef\xbb\xbf{}", false},
      {"too deep under an undeclared key", R"({"u": )" + deep + "}", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(stateResult(preset, c.text, true), stateResult(preset, c.text, false));
    // A separate copy is used because the streaming decoder writes into its target as it reads. A
    // false result covers invalid text as well as valid text handed on to the Value path, which
    // then supplies the result or the error.
    State probe = preset;
    EXPECT_EQ(detail::decodeStateStream(c.text, nullptr, detail::slotOf(probe)), c.direct);
  }

  const struct {
    const char* what;
    std::string text;
    bool direct;
  } mixed[] = {
      {"custom types, times, optional texts and Values in maps",
       R"({"pairs": {"x": ["a/b", "c/d"], "y": []}, "maybe_peers": [null, {"name": "m"}],
          "stamped": {"at": "2025-03-14T11:30:05.7+02:00", "later": null}, "note": "n",
          "raws": {"a": [1, [2, {}]], "b": null, "c": "s"}})",
       true},
      {"an optional text set to null", R"({"note": null})", true},
      {"a custom type that refuses", R"({"pairs": {"x": ["ab"]}})", false},
      {"a custom type given an object", R"({"pairs": {"x": [{"a": "b"}]}})", false},
      {"a time that is no time", R"({"stamped": {"at": "yesterday"}})", false},
  };
  for (const auto& c : mixed) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(stateResult(Mixed{}, c.text, true), stateResult(Mixed{}, c.text, false));
    Mixed probe;
    EXPECT_EQ(detail::decodeStateStream(c.text, nullptr, detail::slotOf(probe)), c.direct);
  }
}

// The plain reading of common state text and the texts just past its edges
// (escapes, other bytes, long or fractional numbers, broken syntax), which
// the parser reads: each gives what the Value path gives.
TEST(JsonDecodeStateText, PlainTextAndItsEdges) {
  State preset;
  preset.alpha = "preset";
  preset.peers["p"] = {"was", 2, false};
  preset.list = {{"a", 1, true}};
  // Only agreement between the paths is asked for here, not which of them does the work. The
  // integers step across the edges: 18 nines, then the int64 maximum with 19 digits, then one more
  // than that, which no longer fits the field.
  const std::string cases[] = {
      R"({"alpha": "plain ~ text", "peers": {"p": {"name": "n", "port": 7, "future": [true, false, null]}},
          "list": [{"name": "x"}, {}], "revision": -12, "raw": {"a": [0, -0, 1, -1], "b": {}, "c": []}})",
      "\n\t{ \"alpha\" :\"x\" ,\r\"list\":[ ] } \n",
      R"({} {"alpha": "after"})",
      R"({"revision": 999999999999999999, "raw": [-999999999999999999]})",
      R"({"revision": 9223372036854775807, "raw": [18446744073709551615, -9223372036854775808]})",
      R"({"revision": 9223372036854775808})",
      R"({"revision": 1.0})",
      R"({"raw": [1e2, 1E2, 0.5, -0.0]})",
      R"({"revision": 01})",
      R"({"revision": -})",
      R"({"revision": 5x})",
      R"({"alpha": "a\"b\\c\u00e9\n"})",
      R"({"al\u0070ha": "escaped key"})",
      "{\"alpha\": \"\xc3\xa9\"}",
      "{\"alpha\": \"\xff\"}",
      "{\"alpha\": \"\x7f\"}",
      "{\"alpha\": \"\x01\"}",
      R"({"extra": tru})",
      R"({"extra": nul, "alpha": "x"})",
      R"({"raw": truex})",
      R"({"list": [{"name": "a"},]})",
      R"({"alpha": "x",})",
      R"({"alpha" "x"})",
      R"({"alpha": "x" "list": []})",
      R"({"list": [{"name": "a"} {"name": "b"}]})",
      R"({"alpha": "x")",
      R"({"alpha": "x)",
      R"([{"alpha": "x"}])",
      R"("text")",
      "{",
      "",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(stateResult(preset, text, true), stateResult(preset, text, false));
  }
}

// The plain reading's strings are scanned a word at a time: a byte or an
// escape it declines at each place in and around a word, in a value and in
// a key.
TEST(JsonDecodeStateText, StringsAtEveryPlaceInAWord) {
  State preset;
  preset.alpha = "preset";
  const std::string inner[] = {"~",    "\\\"", "\\\\",     "\\u00e9", "\\n",
                               "\x7f", "\x01", "\xc3\xa9", "\xff",    "\""};
  for (const std::string& x : inner) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after = 0; after <= 9; ++after) {
        const std::string text = std::string(before, 'a') + x + std::string(after, 'b');
        // Each text is tried as a value, as an undeclared key, and in a document that stops right
        // after it. The third form checks that a word-wise scan stops at the end of the input.
        for (const std::string& doc : {R"({"alpha": ")" + text + R"(", "zebra": "z"})",
                                       R"({")" + text + R"(": 1, "alpha": "k"})", R"({"alpha": ")" + text}) {
          ASSERT_EQ(stateResult(preset, doc, true), stateResult(preset, doc, false)) << doc;
          bool parsed = true;
          try {
            // parseOne throws unless the document is exactly one value, so its success is the
            // reference for isOneValue. Catching std::exception counts any failure as a refusal.
            parseOne(doc);
          } catch (const std::exception&) {
            parsed = false;
          }
          ASSERT_EQ(isOneValue(doc), parsed) << doc;
        }
      }
    }
  }
}

// With a preset the plain reading fills the record as it reads; text that
// leaves the plain subset after much was filled is read again from the
// preset, by the parser or on the Value path, with the Value path's result.
TEST(JsonDecodeStateText, TextLeavingThePlainSubsetLate) {
  State preset;
  preset.alpha = "preset";
  preset.peers["p"] = {"was", 2, false};
  preset.peers["kept"] = {"kept", 3, true};
  preset.list = {{"a", 1, true}};
  preset.extra = Peer{"e", 7, false};
  preset.raw = parseFirst(R"({"was":1})");
  // Ends with a comma, so each case adds a last member and the closing brace. By then nearly every
  // member has been changed, including p, whose port went from 2 to 3, so anything left over from
  // an abandoned first reading would show.
  const std::string filled =
      R"({"alpha": "a", "peers": {"p": {"name": "n", "port": 3}, "q": {}}, "list": [{"name": "x"}, {}],
          "extra": {"port": 8}, "scope": {"mode": "m", "server_ids": ["s"]}, "tags": ["t"], "u": [{"v": null}], )";
  // What follows decides whether the Value is needed. An escape, a byte past ASCII or a 19-digit
  // number is still decoded directly by the parser, while a repeated record key, a type error or
  // broken syntax is not. Bytes after the finished value do not matter, not even an invalid 0xff.
  const struct {
    const char* what;
    std::string text;
    bool direct;  // decoded without building the Value first
  } cases[] = {
      {"plain to the end", filled + R"("zebra": "y"})", true},
      {"an escaped string", filled + R"("zebra": "a\"b\u00e9"})", true},
      {"a byte past ASCII", filled + "\"zebra\": \"\xc3\xa9\"}", true},
      {"an escaped key", filled + R"("zebr\u0061": "y"})", true},
      {"an undeclared key's value not plain", filled + R"("w": {"deep": [1.5, "\u0041", {"x": -0.0}]}})",
       true},
      {"18 digits", filled + R"("revision": -999999999999999999})", true},
      {"19 digits", filled + R"("revision": 1000000000000000000})", true},
      {"past int64", filled + R"("revision": 9223372036854775808})", false},
      {"a fraction into an integer", filled + R"("revision": 1.5})", false},
      {"a fraction in a Value", filled + R"("raw": [0.5, {"k": 1, "k": 2}]})", true},
      {"a record key given twice", filled + R"("alpha": "again"})", false},
      {"a key given twice, then not plain", filled + R"("alpha": "\u0041"})", false},
      {"a map key given twice", filled + R"("zebra": "y", "raw": {"m": {"k": 1, "k": 2.5}}})", true},
      {"a type error", filled + R"("zebra": 5})", false},
      {"trailing data", filled + R"("zebra": "y"} {"x": 1.5})", true},
      {"trailing bytes", filled + "\"zebra\": \"y\"} \xff", true},
      {"a syntax error", filled + R"("zebra": "y",})", false},
      {"cut short", filled + R"("zebra": "y")", false},
      {"cut short after an escape", filled + R"("zebra": "\n")", false},
      {"a byte order mark", "\xef\xbb\xbf" + filled + R"("zebra": "y"})", false},
  };
  // Tells the decoder how to return a partly filled record to its preset without knowing its type.
  // Both pointers are cast to State, so it may be used only with a State as the target.
  const detail::Preset back{&preset, [](void* root, const void* value) {
                              *static_cast<State*>(root) = *static_cast<const State*>(value);
                            }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(stateResult(preset, c.text, true), stateResult(preset, c.text, false));
    // The target must start equal to the preset, because a second reading resets it to that value
    // and would otherwise begin from a different state than the first.
    State probe = preset;
    std::string_view rest;
    const bool direct = detail::decodeStateStream(c.text, &rest, detail::slotOf(probe), &back);
    EXPECT_EQ(direct, c.direct);
    // The record is compared only after a direct decode. When the result is false, its contents
    // are not relied upon.
    if (direct) {
      EXPECT_EQ(encode(probe) + " rest: " + std::string(rest), stateResult(preset, c.text, false));
    }
  }
}

TEST(JsonRoundTrip, RecordAndValue) {
  State s;
  s.revision = -42;
  // Holds characters that are escaped on writing, so the round trip also checks that the escapes
  // are undone on reading.
  s.alpha = "<&>\u2028\n\"";
  s.peers["k"] = {"n", 65535, false};
  s.list = {{"l", 0, true}, {}};
  s.extra = Peer{"x", 1, true};
  s.scope.server_ids = std::vector<std::string>{};
  s.raw = parseFirst(R"({"b":[1,2.5,"s",null,{}],"a":-7})");
  std::string text = encode(s);
  State back;
  // Emptied first, so the "default" tag found afterwards must have come from the text and not from
  // the member's own default.
  back.tags.clear();
  decodeStrict(text, back);
  EXPECT_EQ(encode(back), text);
  EXPECT_EQ(encodeIndent(back), encodeIndent(s));
  // A Value must keep the record's field order, both when built from the record and when parsed
  // from its text, or these comparisons of text would fail.
  EXPECT_EQ(encodeValue(toValue(s)), text);
  EXPECT_EQ(encodeValue(parseFirst(text)), text);
  State fromIndent;
  // Tabs and line breaks between tokens must not change what is decoded, even under the strict
  // rules.
  decodeStrict(encodeIndent(s, "\t"), fromIndent);
  EXPECT_EQ(encode(fromIndent), text);
}

// The check without the value says yes exactly where parseOne gives one.
TEST(JsonIsOneValue, AgreesWithParseOne) {
  const std::string deepest = std::string(10000, '[') + std::string(10000, ']');
  const std::string tooDeep = std::string(10001, '[') + std::string(10001, ']');
  // Mixes accepted and refused texts without marking which is which, since parseOne serves as the
  // reference. The pair ending in white space differs in one point: JSON allows newline, tab and
  // return there, but not a form feed.
  const std::vector<std::string> texts = {
      "{}",
      " {\"a\": [1, 2.5, -3e2, true, null, \"x\"]}\n",
      "7",
      " 7 ",
      "\"\"",
      "{\"a\":1,\"a\":2}",
      deepest,
      "",
      " ",
      "{} {}",
      "7 8",
      "{}x",
      "[1,]",
      "{\"a\"}",
      "nul",
      "01",
      "\xef\xbb\xbf{}",
      "\"\xff\"",
      "[\"\\u12\"]",
      tooDeep,
      "{\"a\":1}\n\t\r ",
      "{\"a\":1}\f",
      // plain text, then text the plain reading leaves to the parser
      "{\"a\":\"x\",\"b\":[1,-2,null]}",
      "{\"a\":\"x\"} ]",
      "[1 2]",
      "{\"a\":\"x\",}",
      "[-]",
      "[truex]",
      "[\"plain\", 1.5]",
      "{\"a\":\"\\u00e9\"}",
      "[\"\xc3\xa9\"]",
      "[1234567890123456789]",
      "[\"x\"",
  };
  for (const std::string& text : texts) {
    bool parsed = true;
    try {
      parseOne(text);
    } catch (const std::exception&) {
      parsed = false;
    }
    // Shows at most 40 characters, because the nested texts are 20000 characters long or more.
    EXPECT_EQ(isOneValue(text), parsed) << text.substr(0, 40);
  }
  // Fixed answers for a few texts, since the comparison above would also pass if both functions
  // were wrong in the same way.
  EXPECT_TRUE(isOneValue(deepest));
  EXPECT_FALSE(isOneValue(tooDeep));
  EXPECT_FALSE(isOneValue("{} {}"));
}

}  // namespace
}  // namespace common::json
