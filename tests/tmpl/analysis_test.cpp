// The escaping analysis: templates it must refuse, calls analysed where they
// are made, and text split by actions at every byte.
#include "tmpl/set.h"

#include <gtest/gtest.h>

#include "helpers.h"

namespace {

using tmpltest::render;
using tmpltest::renderOrError;

// One template the analysis has to refuse, with the place and a piece of the reason its error must
// carry.
struct Refusal {
  const char* tmpl;
  const char* place;  // "t.html:line:col"
  const char* why;    // part of the message
};

TEST(Analysis, RefusesTemplatesItCannotEscape) {
  const Refusal cases[] = {
      {"<a {{.x}}>", "t.html:1:4", "inside a tag"},
      {"<p\n  {{if .a}}{{.x}}{{end}}>", "t.html:2:12", "inside a tag"},
      {"<{{.x}}>", "t.html:1:2", "tag name"},
      {"<a hr{{.x}}ef=\"\">", "t.html:1:6", "attribute name"},
      {"<a href{{.x}}>", "t.html:1:8", "attribute name"},
      {"<a hr{{if .a}}{{end}}ef=\"{{.u}}\">", "t.html:1:22", "attribute name split"},
      {"<scr{{if .a}}{{end}}ipt>", "t.html:1:21", "tag name split"},
      {"<{{/* */}}a title=\"{{.x}}\">", "t.html:1:11", "tag name split"},
      {"<{{if .a}}{{end}}/a>", "t.html:1:18", "tag name split"},
      {"</{{/* */}} a=\"<script>{{.x}}\">", "t.html:1:1", "end tag split"},
      // A browser's tag name runs to white space, '/' or '>', quotes and all:
      // these values would land in a name or between attributes.
      {"<p\"title=\"{{.x}}\">", "t.html:1:11", "tag name"},
      {"<tex\"le=\"color: {{.x}}\">", "t.html:1:17", "inside a tag"},
      {"<a'b='x' {{.x}}>", "t.html:1:10", "inside a tag"},
      // "<!", "<?" and "</" before a non-letter run to the next ">".
      {"<!x{{.x}}>", "t.html:1:1", "declaration split"},
      {"<?x {{.x}}>", "t.html:1:1", "declaration split"},
      {"</ {{.x}}>", "t.html:1:1", "declaration split"},
      {"{{if .a}}<a href=\"{{else}}<b>{{end}}", "t.html:1:1", "{{if}} branches end in different contexts"},
      {"{{with .a}}<p title='{{end}}", "t.html:1:1", "{{with}} branches end in different contexts"},
      {"<a href=\"{{if .a}}/x?{{end}}{{.b}}\">", "t.html:1:29", "depends on a branch"},
      {"{{range .l}}<a href=\"{{end}}", "t.html:1:1", "{{range}} body ends inside"},
      {"<a title=\"{{.x}}", "t.html:1:1", "ends inside an attribute value"},
      {"<div", "t.html:1:1", "ends inside a tag"},
      {"<title>x", "t.html:1:1", "ends inside the text of <title>"},
      {"<script>var s = `{{.x}}`;</script>", "t.html:1:18", "template literal"},
      {"<script>var s = `${a}`;</script>", "t.html:1:1", "${"},
      {"<script>{{if .a}}x{{end}}/re/.test(y)</script>", "t.html:1:26", "division or a regular expression"},
      {"<script>var a = 1;</scr{{.x}}ipt>", "t.html:1:1", "end tag split"},
      {"<!-{{.x}}- x -->", "t.html:1:1", "comment start split"},
      // What a <meta> content is must be known: its property as literal text.
      {"<meta property=\"{{.p}}\" content=\"{{.c}}\">", "t.html:1:23", "<meta> property or name made or split"},
      {"<meta property=\"og:{{if .a}}url{{end}}\" content=\"x\">", "t.html:1:1", "<meta> property or name"},
      {"{{template \"missing\"}}", "t.html:1:1", "no such template \"missing\""},
      // One branch leaves the value unbegun: what follows would be its value.
      {"<p {{if .a}}title={{else}}title=x{{end}} class=y>", "t.html:1:4", "{{if}} branches end in different contexts"},
      {"{{define \"r\"}}{{if .x}}{{template \"r\"}}{{end}}<p title=\"{{end}}{{template \"r\"}}", "t.html:1:1",
       "recursive template \"r\" ends inside"},
  };
  for (const Refusal& c : cases) {
    auto r = render(c.tmpl);
    ASSERT_FALSE(r.has_value()) << c.tmpl << " gave " << *r;
    EXPECT_TRUE(r.error().message.starts_with(c.place)) << c.tmpl << ": " << r.error().message;
    EXPECT_EQ(tmpltest::placeOf(r.error()), c.place) << c.tmpl;
    EXPECT_EQ(r.error().kind, tmpl::Error::Kind::Escaping) << c.tmpl;
    EXPECT_NE(r.error().message.find(c.why), std::string::npos) << c.tmpl << ": " << r.error().message;
  }
}

TEST(Analysis, AcceptsBranchesThatMeetAgain) {
  tmpl::Map data{{"sel", true}, {"u", "javascript:x"}, {"a", "/a"}, {"t", "T"}};
  const std::pair<const char*, const char*> cases[] = {
      {"<option {{if .sel}}selected{{end}}>x</option>", "<option selected>x</option>"},
      {"<p {{if .sel}}class=\"on\"{{else}}class=\"off\"{{end}}>", "<p class=\"on\">"},
      {"<p title={{if .t}}{{.t}}{{end}}>", "<p title=\"T\">"},
      {"<a href=\"{{if .sel}}/x{{end}}{{.u}}\">", "<a href=\"/xabout:invalid#blocked\">"},
      {"{{range .l}}<p>{{.}}</p>{{else}}<p>none</p>{{end}}", "<p>none</p>"},
      {"<ul>{{range .l}}<li><a href=\"{{.}}\">x</a></li>{{end}}</ul>", "<ul></ul>"},
      {"<script>{{if .sel}}var a = 1;{{else}}var a = 2;{{end}} /x/.test(a)</script>",
       "<script>var a = 1; /x/.test(a)</script>"},
      // A bogus comment holds no tag: the value after it is element content,
      // not the script a "<script>" inside it would open.
      {"<!x<script>{{.t}}", "<!x<script>T"},
      {"<?x <script>?>{{.t}}", "<?x <script>?>T"},
      {"</ <script>{{.t}}", "</ <script>T"},
      // A "<" before a blank is text, wherever the text is split; it goes
      // as "&lt;", so that no value or text after a dropped comment can
      // make it open a tag.
      {"a <{{/* */}} b=\"{{.t}}\"", "a &lt; b=\"T\""},
      {"a <{{if .sel}} <p title=\"{{.t}}\">{{else}} {{end}}", "a &lt; <p title=\"T\">"},
      {"<<!-- x -->{{.t}}", "&lt;T"},
      {"<<!---->s onclick=x", "&lt;s onclick=x"},
      {"a<!-- x -->b < c", "ab &lt; c"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(renderOrError(t, data), want) << t;
}

// A value, branch or call that begins an unquoted attribute value may print
// nothing, and a browser would then read the text after it as the value, or
// a quote there as opening one: such values are quoted, their '"' escaped.
TEST(Analysis, UnquotedValueBegunByAnActionIsQuoted) {
  tmpl::Map data{{"e", ""}, {"t", "T"}, {"q", "a\"b c"}};
  const std::pair<const char*, const char*> cases[] = {
      {"<p title={{.e}} class=x>", "<p title=\"\" class=x>"},
      {"<p title={{.e}}>", "<p title=\"\">"},
      {"<p title={{.e}}\"a\" class=x>", "<p title=\"&#34;a&#34;\" class=x>"},
      {"<p title={{.q}}x'y>", "<p title=\"a&#34;b cx'y\">"},
      {"<p title= {{.e}}abc\n>", "<p title= \"abc\"\n>"},
      {"<p title={{if .e}}{{.t}}{{end}} class=x>", "<p title=\"\" class=x>"},
      {"<p title={{range .l}}{{.}}{{end}}/>", "<p title=\"/\">"},  // '/' is the value's, as unquoted
      {"{{define \"v\"}}{{.}}{{end}}<p title={{template \"v\" .e}} class=x>", "<p title=\"\" class=x>"},
      {"<a href={{.e}}/x?a=b>", "<a href=\"/x?a=b\">"},
      {"<p onclick={{.t}};f()>", "<p onclick=\"&#34;T&#34;;f()\">"},
      // Begun by literal text, the value keeps its form.
      {"<p title=x{{.e}} class=y>", "<p title=x class=y>"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(renderOrError(t, data), want) << t;
}

// A template called from two places is escaped for each place.
TEST(Analysis, CallsAreAnalysedWhereTheyAreMade) {
  tmpl::Set set;
  ASSERT_TRUE(set.parse("t.html",
                        "{{define \"v\"}}{{.}}{{end}}"
                        "{{define \"page\"}}<a href=\"{{template \"v\" .u}}\">{{template \"v\" .u}}</a>"
                        "<script>var u = {{template \"v\" .u}};</script>{{end}}"
                        "{{define \"attrs\"}}class=\"{{.}}\"{{end}}"
                        "{{define \"tagged\"}}<p {{template \"attrs\" .c}}>{{end}}"));
  tmpl::Map data{{"u", "javascript:x"}, {"c", "a\"b"}};
  std::string out;
  ASSERT_TRUE(set.render("page", data, out));
  // The one body of "v" gives three results from the same value: a blocked address in href,
  // unchanged text in the link, and a quoted string in the script.
  EXPECT_EQ(out, "<a href=\"about:invalid#blocked\">javascript:x</a><script>var u = \"javascript:x\";</script>");
  out.clear();
  // Here the called template supplies a whole attribute, so its text is read from inside the tag
  // of the caller and the value is escaped for a quoted attribute.
  ASSERT_TRUE(set.render("tagged", data, out));
  EXPECT_EQ(out, "<p class=\"a&#34;b\">");
  // Rendered on its own, "attrs" is element content: the quote is text.
  out.clear();
  ASSERT_TRUE(set.render("attrs", data.get("c"), out));
  EXPECT_EQ(out, "class=\"a&#34;b\"");
}

// "tree" calls itself from inside a list, which is element content just like the place where it
// starts, so the inner call needs no other escaping than the outer one. The leaves have no kids,
// which ends the recursion and leaves out their inner list.
TEST(Analysis, RecursionSettlesInOneContext) {
  tmpl::Set set;
  ASSERT_TRUE(set.parse("t.html",
                        "{{define \"tree\"}}<li>{{.name}}{{if .kids}}<ul>{{range .kids}}{{template \"tree\" .}}"
                        "{{end}}</ul>{{end}}</li>{{end}}"));
  tmpl::Map leaf1{{"name", "a<"}}, leaf2{{"name", "b"}};
  tmpl::Value kids[] = {leaf1, leaf2};
  tmpl::Map root{{"name", "r"}, {"kids", tmpl::Value::list(std::span(kids))}};
  std::string out;
  ASSERT_TRUE(set.render("tree", root, out));
  EXPECT_EQ(out, "<li>r<ul><li>a&lt;</li><li>b</li></ul></li>");
}

// A failed analysis fails every render before any output, and names its place.
TEST(Analysis, FailureIsKeptAndWritesNothing) {
  tmpl::Set set;
  ASSERT_TRUE(set.parse("bad.html", "ok\n<a {{.x}}>"));
  for (int i = 0; i < 3; ++i) {
    std::string out = "kept";
    auto r = set.render("bad.html", {}, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.substr(0, 13), "bad.html:2:4:");
    EXPECT_EQ(out, "kept");
  }
}

// Splitting literal text with an action that prints nothing must not change
// the page: the analysis carries its context across the split, or refuses a
// split it cannot follow. Tried at every byte outside the actions.
TEST(Analysis, TextSplitAtEveryOffset) {
  const std::string page =
      "<!DOCTYPE html>\n<html lang=\"bs\"><head><meta charset=\"utf-8\"><title>{{.t}} | Vijesti</title>"
      "<meta property=\"og:url\" content=\"https://m.example/{{.s}}\"><meta name=\"description\" content=\"{{.u}}\">"
      "<style>body{margin:0;color:#222}</style></head>\n"
      "<body><!-- header {{.t}} --><a class=\"home\" href=\"/\">Home</a>"
      "<a href=\"/12/{{.s}}?x=1&amp;y={{.s}}#top\" title='{{.t}}' data-n={{.t}}>{{.t}}</a>"
      "<img src=\"{{.u}}\" alt=\"\"><p style=\"color: {{.c}}\">{{.h}}</p>"
      "<script>var t = {{.t}}; var s = \"{{.t}}\";</script><textarea>{{.t}}</textarea></body></html>";
  tmpl::Map data{{"t", "a<b>\"c'"}, {"s", "čš ž"}, {"u", "javascript:alert(1)"}, {"c", "red"},
                 {"h", tmpl::Html{"<em>x</em>"}}};
  auto want = render(page, data);
  ASSERT_TRUE(want) << want.error().message;
  int refused = 0;
  bool inAction = false;
  for (std::size_t i = 1; i < page.size(); ++i) {
    if (page.compare(i - 1, 2, "{{") == 0) inAction = true;
    if (page[i - 1] == '{') continue;  // would make "{{{" of the inserted action
    if (inAction) {
      if (page.compare(i - 1, 2, "}}") == 0) inAction = false;
      continue;
    }
    std::string split = page.substr(0, i) + "{{/* split */}}" + page.substr(i);
    auto got = render(split, data);
    if (got) {
      EXPECT_EQ(*got, *want) << "split at " << i << ": ..." << page.substr(i > 10 ? i - 10 : 0, 20);
    } else {
      ++refused;
      EXPECT_NE(got.error().message.find("split"), std::string::npos)
          << "split at " << i << ": " << got.error().message;
    }
  }
  // Names of tags and attributes and the end tags are what cannot be split.
  EXPECT_GT(refused, 0);
}

}  // namespace

namespace {

// Loops whose body changes what a "/" means need a second round; nested a
// hundred deep that must still finish at once, not after 2^100 rounds.
TEST(Analysis, NestedLoopsNeedingASecondRound) {
  // At the start of the script a slash would open a regular expression, but after the x it
  // divides, so each loop's body ends in another state than it began in. If every round of a loop
  // analysed the inner loop twice again, the work would double at each level. No time is measured:
  // a failure would show as a test that does not end.
  std::string text = "<script>";
  for (int i = 0; i < 100; ++i) text += "{{range .l}}x";
  for (int i = 0; i < 100; ++i) text += "{{end}}";
  text += ";</script>";
  tmpl::Set set;
  ASSERT_TRUE(set.parse("loops.html", text));
  EXPECT_TRUE(set.analyse("loops.html"));
  std::string out;
  // With no "l" in the data no loop runs, so not one x is printed.
  ASSERT_TRUE(set.render("loops.html", {}, out));
  EXPECT_EQ(out, "<script>;</script>");
}

// The bad template does not spoil the good one from the same file. Analysing "bad" ahead must give
// the very message that rendering it gives, and an unknown name is an error too. The file's own
// name is listed beside the templates it defines, although it has no text outside them.
TEST(Analysis, CanRunAheadOfTheFirstRender) {
  tmpl::Set set;
  ASSERT_TRUE(set.parse("a.html", "{{define \"good\"}}<p>{{.}}</p>{{end}}{{define \"bad\"}}<p {{.}}>{{end}}"));
  EXPECT_EQ(set.names(), (std::vector<std::string>{"a.html", "bad", "good"}));
  EXPECT_TRUE(set.analyse("good"));
  auto bad = set.analyse("bad");
  ASSERT_FALSE(bad);
  std::string out;
  auto r = set.render("bad", {}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, bad.error().message);
  EXPECT_FALSE(set.analyse("nope"));
}

}  // namespace
