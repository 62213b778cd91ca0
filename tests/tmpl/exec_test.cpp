// The language: values, conditions, loops, variables, functions, calls,
// white-space trimming, and errors while executing.
#include "tmpl/set.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <utility>

#include "helpers.h"

namespace {

using namespace std::chrono;
using tmpltest::render;
using tmpltest::renderOrError;

// Label sits second in this record's field table and first in Tag's, so a lookup that reuses a
// field position across the two types would read the wrong entry.
struct Point {
  std::int64_t x = 0;
  std::string label;
};

// Another record with a field of the same name at another place.
struct Tag {
  std::string label;
};

}  // namespace

// A specialization of tmpl::Record has to stand in a namespace that encloses tmpl, which is why
// the unnamed namespace is closed before it and reopened afterwards.
template <>
struct tmpl::Record<Tag> {
  static constexpr tmpl::Field<Tag> fields[] = {
      {"Label", [](const Tag& t) { return tmpl::Value(t.label); }},
  };
};

namespace {

// A record with more fields than a field cache can hold the index of.
struct Wide {
  std::array<int, 70> v{};
};

// Builds the names F00 to F69 at compile time: index 65 gives '0' + 6 and '0' + 5, hence F65. The
// characters have no terminating null, so every view of them needs an explicit length of 3. The
// array has static storage, so views into it stay valid.
constexpr auto wideNameChars = [] {
  std::array<std::array<char, 3>, 70> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = {'F', static_cast<char>('0' + i / 10), static_cast<char>('0' + i % 10)};
  return a;
}();

// The pack expansion creates a separate lambda for every index, with i as a compile-time constant
// inside it, so the getters need no captures and can sit in a constexpr table.
template <std::size_t... i>
constexpr auto wideFields(std::index_sequence<i...>) {
  return std::array<tmpl::Field<Wide>, sizeof...(i)>{tmpl::Field<Wide>{
      std::string_view(wideNameChars[i].data(), 3), [](const Wide& w) { return tmpl::Value(w.v[i]); }}...};
}

}  // namespace

template <>
struct tmpl::Record<Wide> {
  // The 70 here must match the size of Wide::v and of wideNameChars. A smaller count would drop
  // the highest fields; a larger one would index past the names during constant evaluation and
  // fail to compile.
  static constexpr auto fields = wideFields(std::make_index_sequence<70>());
};

template <>
struct tmpl::Record<Point> {
  // The order of the entries shows in script output: ScriptValuesOfEveryKind expects X before
  // Label.
  static constexpr tmpl::Field<Point> fields[] = {
      {"X", [](const Point& p) { return tmpl::Value(p.x); }},
      {"Label", [](const Point& p) { return tmpl::Value(p.label); }},
  };
};

namespace {

TEST(Exec, Language) {
  std::vector<Point> points = {{1, "one"}, {2, "two"}, {3, ""}};
  tmpl::Value words[] = {"a", "b<", "c"};
  tmpl::Map inner{{"k", "deep"}};
  tmpl::Map data{{"title", "T"},          {"n", 3},
                 {"zero", 0},             {"empty", ""},
                 {"yes", true},           {"no", false},
                 {"points", tmpl::Value::list(std::span(points))},
                 {"words", tmpl::Value::list(std::span(words))},
                 {"none", tmpl::Value::list(std::span<const tmpl::Value>())},
                 {"inner", inner},        {"first", points[0]}};
  // Some results are easy to misread. A missing name, or a field of one, prints nothing. With
  // several operands eq is true if the first equals one of the others, so 3 against 1 2 3 holds,
  // while 3 against the string "3" is false, not an error. and yields its first false operand, or
  // yields its first true one or else the last, so or of 0 and "" prints nothing and leaves two
  // spaces before T. len counts the bytes of a string, 4 for two accented letters in UTF-8.
  const std::pair<const char*, const char*> cases[] = {
      {"{{.title}}", "T"},
      {"{{.missing}}|{{.missing.deeper}}", "|"},
      {"{{.inner.k}}", "deep"},
      {"{{.first.Label}} {{.first.X}}", "one 1"},
      {"{{\"a<b\"}} {{`r\"aw`}} {{42}} {{-7}} {{true}} {{nil}}", "a&lt;b r&#34;aw 42 -7 true "},
      {"{{if .yes}}y{{end}}{{if .no}}n{{end}}", "y"},
      {"{{if .zero}}z{{else if .empty}}e{{else if .n}}n{{else}}x{{end}}", "n"},
      {"{{if .none}}full{{else}}empty{{end}}{{if .words}} full{{end}}", "empty full"},
      {"{{if .inner}}map{{end}}{{if .first}} record{{end}}{{if .missing}} missing{{end}}", "map record"},
      {"{{range .words}}[{{.}}]{{end}}", "[a][b&lt;][c]"},
      {"{{range $i, $w := .words}}{{$i}}={{$w}};{{end}}", "0=a;1=b&lt;;2=c;"},
      {"{{range $w := .words}}{{$w}}{{end}}", "ab&lt;c"},
      {"{{range .none}}x{{else}}none{{end}}", "none"},
      {"{{range .missing}}x{{else}}null{{end}}", "null"},
      {"{{range .points}}{{.X}}:{{.Label}} {{end}}", "1:one 2:two 3: "},
      {"{{range .points}}{{$.title}}{{end}}", "TTT"},
      {"{{range .inner}}{{.}}{{end}}{{range $k, $v := .inner}} {{$k}}={{$v}}{{end}}", "deep k=deep"},
      {"{{range $p := .points}}{{range $.words}}{{$p.X}}{{end}}{{end}}", "111222333"},
      {"{{with .first}}{{.Label}}{{end}}{{with .missing}}x{{else}}-{{end}}", "one-"},
      {"{{eq .n 3}} {{eq .n 4}} {{eq .n 1 2 3}} {{ne .title \"T\"}} {{eq .missing nil}}", "true false true false true"},
      {"{{eq .title \"T\"}} {{eq .n \"3\"}} {{eq .yes true}}", "true false true"},
      {"{{not .yes}} {{not .empty}}", "false true"},
      {"{{and .yes .n}} {{and .yes .zero .n}} {{or .zero .empty}} {{or .zero .title}}", "3 0  T"},
      {"{{and .missing .missing.x.y}}|{{or .title .missing.x}}", "|T"},
      {"{{len .words}} {{len .points}} {{len .title}} {{len .inner}} {{len \"čš\"}}", "3 3 1 1 4"},
      {"{{if and (eq (len .words) 3) (not .no)}}ok{{end}}", "ok"},
      {"a  {{- .title -}}  b", "aTb"},
      {"a\n  {{- /* c */ -}}\n  b", "ab"},
      {"a \f\v\r{{- .title -}}\v\f\t b", "aTb"},
      {"a {{/* comment {{ }} */}}b", "a b"},
      {"{{-3}}", "-3"},
      {"{{define \"p\"}}({{.}}){{end}}{{template \"p\" .title}}{{template \"p\"}}", "(T)()"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(renderOrError(t, data), want) << t;
}

TEST(Exec, TimesPrintAsRfc3339InTheirOwnOffsetToTheMillisecond) {
  // Each entry pairs a UTC instant with an offset, and the offset is added before printing: 01:00
  // on 7 January at -05:30 prints as 19:30 on the 6th. Fractions are cut, not rounded, so 1999
  // microseconds give .001, and trailing zeros go, so 120 ms gives .12. The 1969 case checks that
  // an instant before the epoch, where the count is negative, still has a positive fraction.
  const std::pair<tmpl::Time, const char*> cases[] = {
      {{sys_days{2024y / 1 / 7} + 14h + 4min + 5s, 1h}, "2024-01-07T15:04:05+01:00"},
      {{sys_days{2024y / 1 / 7} + 14h + 4min + 5s, 0s}, "2024-01-07T14:04:05Z"},
      {{sys_days{2024y / 1 / 7} + 1h, -5h - 30min}, "2024-01-06T19:30:00-05:30"},
      {{sys_days{2023y / 3 / 5} + 14h + 7min + 9s + 120ms, 0s}, "2023-03-05T14:07:09.12Z"},
      // At most three digits of a fraction, as HTML's datetime values allow.
      {{sys_days{2023y / 3 / 5} + 1us, 0s}, "2023-03-05T00:00:00Z"},
      {{sys_days{2023y / 3 / 5} + 1ms + 999us, 0s}, "2023-03-05T00:00:00.001Z"},
      {{sys_days{2026y / 12 / 21} + 21h + 46min + 28s + 269326us, 0s}, "2026-12-21T21:46:28.269Z"},
      {{sys_days{2024y / 1 / 7} - 1us, 1h}, "2024-01-07T00:59:59.999+01:00"},
      {{sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500ms, 0s}, "1969-12-31T23:59:59.5Z"},
      {{sys_days{2024y / 2 / 29}, 14h}, "2024-02-29T14:00:00+14:00"},
      {{sys_days{1y / 1 / 1}, 0s}, "0001-01-01T00:00:00Z"},
  };
  for (const auto& [t, want] : cases) {
    tmpl::Map data{{"t", t}};
    EXPECT_EQ(renderOrError("{{.t}}", data), want);
  }
}

// An execution error stops the render where it happens: what was written
// stays written, and the message names the place.
TEST(Exec, ErrorsAfterPartialOutput) {
  std::vector<Point> points = {{1, "one"}};
  tmpl::Value words[] = {"a"};
  tmpl::Map data{{"p", points[0]}, {"points", tmpl::Value::list(std::span(points))},
                 {"words", tmpl::Value::list(std::span(words))}, {"n", 1}};
  struct Case {
    const char* tmpl;
    const char* out;
    const char* err;
  };
  // Columns count from 1. A failed field read points at the operand, so in the first case seven
  // characters and two braces put .p at column 10. A value that cannot be printed is reported at
  // the opening braces instead, column 2 after the x.
  const Case cases[] = {
      {"before {{.p.Nope}} after", "before ", "t.html:1:10: the record has no field Nope"},
      {"{{range .points}}<i>{{.X}}</i>\n{{.Y}}{{end}}", "<i>1</i>\n", "t.html:2:3: the record has no field Y"},
      {"x{{.n.field}}", "x", "t.html:1:4: cannot read field field of an integer"},
      {"x{{range .n}}{{end}}", "x", "t.html:1:10: {{range}} cannot walk an integer"},
      {"x{{.words}}", "x", "t.html:1:2: cannot print a list here"},
      {"x{{.p}}", "x", "t.html:1:2: cannot print a record here"},
      {"{{len .n}}", "", "t.html:1:7: len of an integer"},
      {"{{eq .words .words}}", "", "t.html:1:13: cannot compare a list"},
      {"{{define \"r\"}}r{{template \"r\" .}}{{end}}{{template \"r\"}}", "rrrrrrrrrr", "template calls nested too deeply"},
  };
  for (const Case& c : cases) {
    // The set is driven directly because renderOrError drops the partial output when a render
    // fails, and that output is what has to be checked here.
    tmpl::Set set;
    ASSERT_TRUE(set.parse("t.html", c.tmpl)) << c.tmpl;
    std::string out;
    auto r = set.render("t.html", data, out);
    ASSERT_FALSE(r) << c.tmpl;
    // Only a prefix is compared, since the recursive template writes one r per call and the case
    // lists just ten of them, without fixing the depth limit.
    EXPECT_TRUE(out.starts_with(c.out)) << c.tmpl << ": " << out;
    EXPECT_NE(r.error().message.find(c.err), std::string::npos) << c.tmpl << ": " << r.error().message;
    EXPECT_EQ(r.error().kind, tmpl::Error::Kind::Execution) << c.tmpl;
    // The place in the message is compared with one rebuilt from the error's file, line and column
    // fields, so the two cannot drift apart.
    EXPECT_TRUE(r.error().message.starts_with(tmpltest::placeOf(r.error()) + ": ")) << r.error().message;
  }
}

// One operand meets records of two types in turn: each is read by its own
// field layout.
TEST(Exec, RecordsOfTwoTypesAtOnePlace) {
  Point p{7, "point"};
  Tag g{"tag"};
  tmpl::Value mixed[] = {p, g, p, g, tmpl::Value()};
  tmpl::Map data{{"l", tmpl::Value::list(std::span(mixed))}};
  tmpl::Set set;
  // The first loop succeeds for all five elements; the null at the end has an empty Label and adds
  // only a comma. The second loop prints 7; for the Point and then stops at the Tag, which has no
  // X.
  ASSERT_TRUE(set.parse("t.html", "{{range .l}}{{.Label}},{{end}}{{range .l}}{{with .}}{{.X}}{{end}};{{end}}"));
  std::string out;
  auto r = set.render("t.html", data, out);
  EXPECT_EQ(out, "point,tag,point,tag,,7;");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("the record has no field X"), std::string::npos);
}

// Fields past the 64th are read right, again and again and between records
// of another type.
TEST(Exec, RecordsWithManyFields) {
  Wide a, b;
  for (std::size_t i = 0; i < a.v.size(); ++i) {
    a.v[i] = static_cast<int>(i);
    b.v[i] = static_cast<int>(100 + i);
  }
  Tag g{"tag"};
  // The Wide element comes first and its F65 is found, so the failure comes from the Tag after it
  // and shows that the earlier hit is not reused for another type.
  tmpl::Value mixed[] = {a, g};
  tmpl::Map data{{"l", tmpl::Value::list(std::span(mixed))}};
  EXPECT_EQ(renderOrError("{{range .l}}{{.F65}};{{end}}", data), "ERROR: t.html:1:15: the record has no field F65");
  // Two records of one type alternate with different values, b holding 100 more than a in every
  // field. F63 and F64 lie on either side of the 64-field boundary.
  tmpl::Value wides[] = {a, b, a, b};
  tmpl::Map data2{{"l", tmpl::Value::list(std::span(wides))}};
  EXPECT_EQ(renderOrError("{{range .l}}{{.F69}}/{{.F64}}/{{.F63}}/{{.F03}};{{end}}", data2),
            "69/64/63/3;169/164/163/103;69/64/63/3;169/164/163/103;");
}

TEST(Exec, RenderAppendsToTheBuffer) {
  tmpl::Set set;
  ASSERT_TRUE(set.parse("a.html", "<p>{{.}}</p>"));
  std::string out = "<!-- kept -->";
  ASSERT_TRUE(set.render("a.html", "x", out));
  ASSERT_TRUE(set.render("a.html", "y", out));
  EXPECT_EQ(out, "<!-- kept --><p>x</p><p>y</p>");
}

// In a script, lists become arrays, and records and maps become objects. The quote and the closing
// script tag inside the labels come out as escapes, so neither can end the string or the element,
// and a time becomes a quoted string.
TEST(Exec, ScriptValuesOfEveryKind) {
  std::vector<Point> points = {{1, "a\"b"}, {-2, "</script>"}};
  tmpl::Map inner{{"k", 1}, {"t", tmpl::Time{sys_days{2024y / 1 / 7}, 0s}}};
  tmpl::Map data{{"points", tmpl::Value::list(std::span(points))}, {"inner", inner}};
  EXPECT_EQ(renderOrError("<script>var d = {{.points}}, m = {{.inner}};</script>", data),
            "<script>var d = [{\"X\":1,\"Label\":\"a\\u0022b\"},{\"X\": -2 ,\"Label\":\"\\u003C\\/script\\u003E\"}], "
            "m = {\"k\":1,\"t\":\"2024-01-07T00:00:00Z\"};</script>");
}

}  // namespace

namespace {

// Blocks inside calls inside blocks: the total depth is bounded in the
// analysis and at run time alike, each with an error that names its place.
TEST(Exec, NestingOfBlocksAndCallsIsBounded) {
  // Wraps inner in 20 if blocks. They are entered only while the dot is true, which matters for
  // the rendering half below.
  auto nested = [](const std::string& inner) {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "{{if .}}";
    s += inner;
    for (int i = 0; i < 20; ++i) s += "{{end}}";
    return s;
  };
  // Builds 60 templates, t0 to t59, each calling the next from inside its blocks; the last holds
  // plain text. One template counts for 21 levels, 20 blocks and the call, so t0 reaches 60 * 21 =
  // 1260 and must fail, while t20 reaches 40 * 21 = 840 and must pass.
  std::string chain;
  for (int i = 0; i < 60; ++i)
    chain += "{{define \"t" + std::to_string(i) + "\"}}" +
             nested(i < 59 ? "{{template \"t" + std::to_string(i + 1) + "\" .}}" : "x") + "{{end}}";
  tmpl::Set set;
  ASSERT_TRUE(set.parse("chain.html", chain));
  auto a = set.analyse("t0");
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().message.find("nested too deeply"), std::string::npos) << a.error().message;
  EXPECT_TRUE(set.analyse("t20"));  // 40 levels of 21 fit

  tmpl::Set rec;
  ASSERT_TRUE(rec.parse("rec.html", "{{define \"r\"}}" + nested("{{template \"r\" .}}") + "{{end}}"));
  std::string out;
  // The data is true and every call passes it on, so all the blocks are taken and the recursion
  // runs until the depth limit stops it. With a false value the first if would skip the call and
  // the render would simply end.
  auto r = rec.render("r", true, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("rec.html:1:")) << r.error().message;
  EXPECT_NE(r.error().message.find("nested too deeply"), std::string::npos) << r.error().message;
}

}  // namespace
