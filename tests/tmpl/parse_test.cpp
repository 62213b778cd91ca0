// Syntax errors with their places, and what a later definition of a name does.
#include "tmpl/set.h"

#include <gtest/gtest.h>

#include "helpers.h"

namespace {

// One row of the syntax error table. The text is a std::string because the last row is built at
// run time from 200 opening parentheses.
struct SyntaxCase {
  std::string text;
  // Matched as a prefix, so a row may leave the end open: the 200-parenthesis row fixes only the
  // file and line, not the column or the reason.
  std::string want;  // the start of the message
};

TEST(Parse, SyntaxErrorsNameFileLineAndColumn) {
  // Lines and columns count from 1. An unclosed action is reported where the input ends: "abc
  // {{.x" has 8 characters, so column 9. A block without its end is reported where it opens, and a
  // surplus else or end at its own braces.
  const SyntaxCase cases[] = {
      {"abc {{.x", "f.html:1:9: unclosed action"},
      {"{{if .x}}yes", "f.html:1:1: {{if}} without {{end}}"},
      {"a\n{{range .l}}\n", "f.html:2:1: {{range}} without {{end}}"},
      {"{{with .a}}x{{else}}y{{else}}z{{end}}", "f.html:1:22: more than one {{else}} in {{with}}"},
      {"x{{end}}", "f.html:1:2: unexpected {{end}}"},
      {"{{else}}", "f.html:1:1: unexpected {{else}}"},
      {"line1\n  {{.x | y}}", "f.html:2:8: unexpected character in action"},
      {"{{/* never closed", "f.html:1:1: unclosed comment"},
      {"{{/* c */ x}}", "f.html:1:8: comment ends before the closing delimiter"},
      {"{{\"abc}}", "f.html:1:3: unterminated string"},
      {"{{\"a\\qb\"}}", "f.html:1:6: bad escape in string"},
      {"{{foo .x}}", "f.html:1:3: function \"foo\" not defined"},
      {"{{eq .a}}", "f.html:1:3: wrong number of arguments for eq"},
      {"{{not}}", "f.html:1:3: wrong number of arguments for not"},
      {"{{}}", "f.html:1:3: missing value"},
      {"{{.a .b}}", "f.html:1:6: expected end of action after the value"},
      {"{{and not .a}}", "f.html:1:7: function not as an argument needs parentheses"},
      {"{{(eq .a .b}}", "f.html:1:12: expected \")\""},
      {"{{if .a}}{{define \"x\"}}{{end}}{{end}}", "f.html:1:10: {{define}} is allowed only at the top level"},
      {"{{define x}}{{end}}", "f.html:1:10: expected a template name in quotes"},
      {"{{define \"x\"}}abc", "f.html:1:1: {{define}} without {{end}}"},
      {"{{template}}", "f.html:1:11: expected a template name in quotes"},
      {"{{$x}}", "f.html:1:3: undefined variable $x"},
      {"{{range $i, $a := .l}}{{end}}{{$a}}", "f.html:1:32: undefined variable $a"},
      {"{{range $i, := .l}}{{end}}", "f.html:1:13: expected a variable after \",\""},
      {"{{99999999999999999999}}", "f.html:1:3: bad number"},
      {"{{12abc}}", "f.html:1:3: bad number"},
      {"{{\xff}}", "f.html:1:3: unexpected character in action"},
      {"{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}", "f.html:1:23: template \"a\" is defined twice"},
      {"top{{define \"f.html\"}}other{{end}}", "f.html:1:4: template \"f.html\" is defined twice"},
      {std::string(200, '(').insert(0, "{{") + "}}", "f.html:1:"},
  };
  for (const SyntaxCase& c : cases) {
    // A fresh set for each row keeps a definition from one row out of the next.
    tmpl::Set set;
    auto r = set.parse("f.html", c.text);
    // The assertion leaves the test at once, since the lines below read r.error(), which exists
    // only when parsing failed.
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message.starts_with(c.want)) << c.text << "\n got: " << r.error().message;
    EXPECT_EQ(r.error().kind, tmpl::Error::Kind::Syntax) << c.text;
    // The place is held twice, in the error's fields and in the message text; this checks that the
    // two agree.
    EXPECT_TRUE(r.error().message.starts_with(tmpltest::placeOf(r.error()) + ": ")) << r.error().message;
  }
}

TEST(Parse, DeepNestingIsRefusedNotOverflowed) {
  // 99 and 100 must parse and 101 must not, which pins the limit at 100 nested blocks. 100000
  // shows that the refusal comes before recursion could exhaust the stack.
  for (std::size_t depth : {99u, 100u, 101u, 100000u}) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{{if .a}}";
    for (std::size_t i = 0; i < depth; ++i) text += "{{end}}";
    tmpl::Set set;
    auto r = set.parse("deep.html", text);
    if (depth <= 100) {
      // The streamed r.error() is evaluated only if the expectation fails, so it is never read
      // from a successful result.
      EXPECT_TRUE(r) << depth << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << depth;
      // Each opening action is 9 characters, so 100 of them fill columns 1 to 900 and the 101st
      // starts at 901. The place is the same for depth 100000 because parsing stops at the first
      // block over the limit.
      EXPECT_TRUE(r.error().message.starts_with("deep.html:1:901: blocks nested too deeply")) << r.error().message;
    }
  }
  tmpl::Set set;
  // The parentheses balance, so depth is the only thing to complain about.
  std::string parens = "{{" + std::string(100000, '(') + ".a" + std::string(100000, ')') + "}}";
  auto r = set.parse("p.html", parens);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("parentheses nested too deeply"), std::string::npos);
}

// Any bytes at all, including invalid UTF-8 and truncations of a valid
// template at every length, give a template or an error with a place.
TEST(Parse, TruncatedTemplatesFailCleanly) {
  const std::string full =
      "{{define \"homeHTML\"}}<ul>{{range $i, $a := .articles}}{{if and (ne $i 0) (eq $a.SourceId 2)}}"
      "<li class='x'>{{$a.Title}}</li>{{else if not $a.Title}}{{/* none */}}{{else}}{{- \"\\u\" -}}{{end}}"
      "{{end}}</ul>{{template \"x\" .}}{{end}}\xff\xfe{{with `raw`}}{{.}}{{end}}";
  // Runs from the empty string to the whole text, cutting inside actions, strings, comments and
  // the invalid bytes. Which lengths parse is left open; only the form of an error is checked.
  for (std::size_t n = 0; n <= full.size(); ++n) {
    tmpl::Set set;
    auto r = set.parse("cut.html", full.substr(0, n));
    if (!r) {
      EXPECT_TRUE(r.error().message.starts_with("cut.html:")) << n << ": " << r.error().message;
    }
  }
}

// Renders from an existing set, unlike the shared helpers, which build a new one per call, so a
// test can see what several parses leave behind. A failure comes back as text and shows up in the
// comparison.
std::string renderName(const tmpl::Set& set, std::string_view name) {
  std::string out;
  auto r = set.render(name, {}, out);
  return r ? out : "ERROR: " + r.error().message;
}

TEST(Redefine, LaterNonEmptyDefinitionWins) {
  tmpl::Set set;
  ASSERT_TRUE(set.parse("web/tpl/a.html", "{{define \"homeHTML\"}}first{{end}}"));
  ASSERT_TRUE(set.parse("web/data/b.html", "{{define \"homeHTML\"}}second{{end}}"));
  EXPECT_EQ(renderName(set, "homeHTML"), "second");
}

TEST(Redefine, LaterEmptyDefinitionKeepsTheEarlier) {
  // White space of every kind, and comments, count as empty.
  const char* const empties[] = {" \n\t{{/* later */}} ", "", "\f", "\v", "\r\n", " \t\n\v\f\r"};
  for (const char* body : empties) {
    tmpl::Set set;
    ASSERT_TRUE(set.parse("web/tpl/a.html", "{{define \"homeHTML\"}}first{{end}}"));
    ASSERT_TRUE(set.parse("web/tpl/b.html", "{{define \"homeHTML\"}}" + std::string(body) + "{{end}}"));
    // PrintToString escapes the white space, so a failing body can be read in the output.
    EXPECT_EQ(renderName(set, "homeHTML"), "first") << testing::PrintToString(body);
  }
}

// Text outside any define becomes a template named after the file. Order matters here: rendering
// between the parses would expose a stale result from the earlier definition.
TEST(Redefine, FileNamedTemplatesFollowTheSameRule) {
  tmpl::Set set;
  ASSERT_TRUE(set.parse("a.html", "one"));
  EXPECT_EQ(renderName(set, "a.html"), "one");
  ASSERT_TRUE(set.parse("a.html", "two"));  // rendered before: analysed afresh
  EXPECT_EQ(renderName(set, "a.html"), "two");
  ASSERT_TRUE(set.parse("a.html", "\n{{define \"x\"}}x{{end}}\n"));  // only definitions: empty top level
  EXPECT_EQ(renderName(set, "a.html"), "two");
  EXPECT_EQ(renderName(set, "x"), "x");
}

TEST(Redefine, WithinOneFile) {
  tmpl::Set set;
  // A non-empty and an empty definition of one name in one file are fine.
  ASSERT_TRUE(set.parse("a.html", "{{define \"n\"}}body{{end}}{{define \"n\"}} {{end}}"));
  EXPECT_EQ(renderName(set, "n"), "body");
  // Two non-empty ones fail, and the set keeps what it had.
  auto r = set.parse("b.html", "{{define \"n\"}}one{{end}}\n{{define \"n\"}}two{{end}}{{define \"m\"}}m{{end}}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("b.html:2:1: template \"n\" is defined twice")) << r.error().message;
  // A failed parse changes nothing: even "one", which is valid and comes before the error, does
  // not replace "body", and neither "m" nor the file's own name is added.
  EXPECT_EQ(renderName(set, "n"), "body");
  EXPECT_FALSE(set.contains("m"));
  EXPECT_FALSE(set.contains("b.html"));
}

// An empty body gives way to a later one but still counts as a definition: it renders as nothing
// instead of failing as undefined.
TEST(Redefine, EmptyFirstDefinitionIsDefined) {
  tmpl::Set set;
  ASSERT_TRUE(set.parse("a.html", "{{define \"e\"}}{{end}}"));
  EXPECT_TRUE(set.contains("e"));
  EXPECT_EQ(renderName(set, "e"), "");
  ASSERT_TRUE(set.parse("b.html", "{{define \"e\"}}now{{end}}"));
  EXPECT_EQ(renderName(set, "e"), "now");
}

// A template call is looked up by name at render time, so "page" may call "body" before it is
// defined and picks up an override from a later file. The first render makes sure an earlier
// lookup is not kept.
TEST(Redefine, CallsSeeTheCurrentDefinition) {
  tmpl::Set set;
  ASSERT_TRUE(set.parse("layout.html", "{{define \"page\"}}<main>{{template \"body\" .}}</main>{{end}}"
                                       "{{define \"body\"}}old{{end}}"));
  EXPECT_EQ(renderName(set, "page"), "<main>old</main>");
  ASSERT_TRUE(set.parse("override.html", "{{define \"body\"}}new{{end}}"));
  EXPECT_EQ(renderName(set, "page"), "<main>new</main>");
}

TEST(Render, UndefinedNameFailsBeforeOutput) {
  tmpl::Set set;
  ASSERT_TRUE(set.parse("a.html", "{{define \"homeHTML\"}}x{{end}}"));
  std::string out = "prefix";
  auto r = set.render("articleHTML", {}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "template \"articleHTML\" is not defined");
  EXPECT_EQ(r.error().kind, tmpl::Error::Kind::Undefined);
  // No template text is involved, so the file is empty and line and column are 0; the message
  // likewise has no place in front.
  EXPECT_EQ(tmpltest::placeOf(r.error()), ":0:0");
  // The output string keeps what the caller had in it.
  EXPECT_EQ(out, "prefix");
  // Parsed templates must survive a move of the set that holds them.
  tmpl::Set moved = std::move(set);
  EXPECT_EQ(renderName(moved, "homeHTML"), "x");
}

}  // namespace
