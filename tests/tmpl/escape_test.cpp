// What values become where they land, and hostile values in every context.
#include "tmpl/set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "helpers.h"

namespace {

using namespace std::chrono;
using tmpltest::renderOrError;

// Checks how values are escaped for the place in the page where they land. A table pairs small
// templates with exact expected output, and a second test sends hostile strings through many
// contexts and compares the count of markup characters with that of a harmless value. Two tests
// then move special bytes through long values, one against expectations computed byte by byte, the
// other against the same value printed in three pieces. The rest covers markup with line breaks
// and a listing with several kinds of value. Most tests go through renderOrError, which returns a
// failure as text starting with ERROR.
const std::string kText = "<b>\"O'Reilly\" & co</b>";
// Holds both a tag and an entity, so the table can tell three treatments apart: kept whole in
// element content, tags dropped with the entity left as it is in a title attribute, and the source
// text quoted in script.
const tmpl::Html kHtml{"<p class=\"x\">A &amp; B</p>"};
// The first member is the UTC instant and the second the offset it is shown in: 14:04:05 with 1h
// prints as 15:04:05+01:00.
const tmpl::Time kTime{sys_days{2024y / 1 / 7} + 14h + 4min + 5s, 1h};

// One row of the table. The name becomes the suffix of the generated test's name, so it must be
// unique and made of letters, digits and underscores, or googletest rejects the suite.
struct Case {
  const char* name;
  const char* tmpl;  // {{.v}} is the value under test
  // Built by implicit conversion from the literals in the rows. A text with a NUL byte has to come
  // as a string_view with its length, since a plain literal would end at the NUL.
  tmpl::Value value;
  std::string want;
};

class EscapeTable : public testing::TestWithParam<Case> {};

// Binds the value to v and compares the whole output. A template that fails to render shows up as
// a mismatch with the error text on the left, and the template is printed with it.
TEST_P(EscapeTable, Renders) {
  const Case& c = GetParam();
  tmpl::Map data{{"v", c.value}};
  EXPECT_EQ(renderOrError(c.tmpl, data), c.want) << c.tmpl;
}

INSTANTIATE_TEST_SUITE_P(
    Contexts, EscapeTable,
    testing::Values(
        // Element content.
        Case{"text_text", "<p>{{.v}}</p>", kText, "<p>&lt;b&gt;&#34;O&#39;Reilly&#34; &amp; co&lt;/b&gt;</p>"},
        Case{"text_html", "<p>{{.v}}</p>", kHtml, "<p><p class=\"x\">A &amp; B</p></p>"},
        Case{"text_int", "<p>{{.v}}</p>", -42, "<p>-42</p>"},
        Case{"text_time", "<p>{{.v}}</p>", kTime, "<p>2024-01-07T15:04:05+01:00</p>"},
        Case{"text_bool", "<p>{{.v}}</p>", true, "<p>true</p>"},
        Case{"text_null", "<p>{{.v}}</p>", tmpl::Value(), "<p></p>"},
        Case{"text_nul_byte", "<p>{{.v}}</p>", std::string_view("a\0b", 3), "<p>a\xEF\xBF\xBD" "b</p>"},
        // Attribute values.
        Case{"attr_text", "<p title=\"{{.v}}\">", kText, "<p title=\"&lt;b&gt;&#34;O&#39;Reilly&#34; &amp; co&lt;/b&gt;\">"},
        Case{"attr_single", "<p title='{{.v}}'>", "it's", "<p title='it&#39;s'>"},
        Case{"attr_html", "<p title=\"{{.v}}\">", kHtml, "<p title=\"A &amp; B\">"},
        Case{"attr_int", "<p data-n=\"{{.v}}\">", 7, "<p data-n=\"7\">"},
        Case{"attr_time", "<time datetime=\"{{.v}}\">", kTime, "<time datetime=\"2024-01-07T15:04:05+01:00\">"},
        Case{"attr_unquoted", "<p title={{.v}}>", "a b=c`d", "<p title=\"a b=c&#96;d\">"},
        Case{"attr_unquoted_html", "<p title={{.v}}>", tmpl::Html{"<i>x y</i>"}, "<p title=\"x y\">"},
        // URL attributes at their start.
        Case{"url_path", "<a href=\"{{.v}}\">", "/12/mostar-čšž", "<a href=\"/12/mostar-%C4%8D%C5%A1%C5%BE\">"},
        Case{"url_hash", "<a href=\"{{.v}}\">", "#", "<a href=\"#\">"},
        Case{"url_https", "<a href=\"{{.v}}\">", "HTTPS://klix.ba/a?b=1&c='2'", "<a href=\"HTTPS://klix.ba/a?b=1&amp;c=&#39;2&#39;\">"},
        Case{"url_mailto", "<a href=\"{{.v}}\">", "MailTo:a@b.ba", "<a href=\"MailTo:a@b.ba\">"},
        Case{"url_javascript", "<a href=\"{{.v}}\">", "javascript:alert(1)", "<a href=\"about:invalid#blocked\">"},
        Case{"url_javascript_case", "<a href=\"{{.v}}\">", "JaVaScRiPt:alert(1)", "<a href=\"about:invalid#blocked\">"},
        Case{"url_data", "<img src=\"{{.v}}\">", "data:text/html;base64,PHNjcmlwdD4=", "<img src=\"about:invalid#blocked\">"},
        Case{"url_vbscript", "<form action=\"{{.v}}\">", "vbscript:x", "<form action=\"about:invalid#blocked\">"},
        Case{"url_leading_space", "<a href=\"{{.v}}\">", " javascript:alert(1)", "<a href=\"about:invalid#blocked\">"},
        Case{"url_tab_in_scheme", "<a href=\"{{.v}}\">", "java\tscript:alert(1)", "<a href=\"about:invalid#blocked\">"},
        Case{"url_clock_time", "<a href=\"{{.v}}\">", "12:30", "<a href=\"12:30\">"},
        Case{"url_bad_bytes", "<a href=\"{{.v}}\">", "/a b\"<>\\^`{|}", "<a href=\"/a%20b%22%3C%3E%5C%5E%60%7B%7C%7D\">"},
        Case{"url_keeps_escapes", "<a href=\"{{.v}}\">", "/a%20b", "<a href=\"/a%20b\">"},
        Case{"url_bare_percent", "<a href=\"{{.v}}\">", "/5/fi%ve", "<a href=\"/5/fi%25ve\">"},
        Case{"url_broken_escapes", "<a href=\"{{.v}}\">", "/%/%4/%4g/%aF/x%", "<a href=\"/%25/%254/%254g/%aF/x%25\">"},
        Case{"url_path_percent", "<a href=\"/a/{{.v}}\">", "100%", "<a href=\"/a/100%25\">"},
        Case{"url_html", "<a href=\"{{.v}}\">", tmpl::Html{"<b>x</b>"}, "<a href=\"%3Cb%3Ex%3C/b%3E\">"},
        Case{"url_int", "<a href=\"{{.v}}\">", 42, "<a href=\"42\">"},
        Case{"url_time", "<a href=\"{{.v}}\">", kTime, "<a href=\"2024-01-07T15:04:05+01:00\">"},
        Case{"url_unquoted", "<a href={{.v}}>", "/a?b=c&d", "<a href=\"/a?b=c&amp;d\">"},
        Case{"url_srcset", "<img srcset=\"{{.v}}\">", "javascript:x", "<img srcset=\"about:invalid#blocked\">"},
        Case{"url_xlink", "<svg><a xlink:href=\"{{.v}}\">", "javascript:x", "<svg><a xlink:href=\"about:invalid#blocked\">"},
        Case{"url_data_attr", "<p data-url=\"{{.v}}\">", "javascript:x", "<p data-url=\"about:invalid#blocked\">"},
        // A <meta> content is a URL where its property or name, given first, names one.
        Case{"meta_og_url", "<meta property=\"og:url\" content=\"{{.v}}\">", "https://m.example/5/ćevapi i",
             "<meta property=\"og:url\" content=\"https://m.example/5/%C4%87evapi%20i\">"},
        Case{"meta_og_url_after_prefix", "<meta property=\"og:url\" content=\"https://m.example/5/{{.v}}\">", "a\"b",
             "<meta property=\"og:url\" content=\"https://m.example/5/a%22b\">"},
        Case{"meta_og_image_script", "<meta property='og:image' content=\"{{.v}}\">", "javascript:x",
             "<meta property='og:image' content=\"about:invalid#blocked\">"},
        Case{"meta_twitter_image", "<meta name=\"twitter:image\" content=\"{{.v}}\">", "JavaScript:x",
             "<meta name=\"twitter:image\" content=\"about:invalid#blocked\">"},
        Case{"meta_secure_url", "<meta property=\"og:image:secure_url\" content=\"{{.v}}\">", "vbscript:x",
             "<meta property=\"og:image:secure_url\" content=\"about:invalid#blocked\">"},
        Case{"meta_og_title", "<meta property=\"og:title\" content=\"{{.v}}\">", "javascript:\"x\"",
             "<meta property=\"og:title\" content=\"javascript:&#34;x&#34;\">"},
        Case{"meta_description", "<meta name=\"description\" content=\"{{.v}}\">", kText,
             "<meta name=\"description\" content=\"&lt;b&gt;&#34;O&#39;Reilly&#34; &amp; co&lt;/b&gt;\">"},
        Case{"meta_time", "<meta property=\"article:published_time\" content=\"{{.v}}\">", kTime,
             "<meta property=\"article:published_time\" content=\"2024-01-07T15:04:05+01:00\">"},
        Case{"meta_content_first", "<meta content=\"{{.v}}\" property=\"og:url\">", "javascript:x",
             "<meta content=\"javascript:x\" property=\"og:url\">"},
        Case{"meta_next_tag_plain", "<meta property=\"og:url\" content=\"/\"><p content=\"{{.v}}\">", "javascript:x",
             "<meta property=\"og:url\" content=\"/\"><p content=\"javascript:x\">"},
        // Within a URL: path, then query.
        Case{"url_after_prefix", "<a href=\"/dan/{{.v}}\">", "javascript:x y", "<a href=\"/dan/javascript:x%20y\">"},
        Case{"url_query", "<a href=\"/s?q={{.v}}\">", kText, "<a href=\"/s?q=%3Cb%3E%22O%27Reilly%22%20%26%20co%3C%2Fb%3E\">"},
        Case{"url_query_scheme", "<a href=\"/s?q={{.v}}\">", "javascript:alert(1)", "<a href=\"/s?q=javascript%3Aalert%281%29\">"},
        Case{"url_fragment", "<a href=\"/a#{{.v}}\">", "x y&z", "<a href=\"/a#x%20y%26z\">"},
        Case{"url_query_utf8", "<a href=\"/s?q={{.v}}\">", "š", "<a href=\"/s?q=%C5%A1\">"},
        // Script.
        Case{"js_text", "<script>var x = {{.v}};</script>", kText,
             "<script>var x = \"\\u003Cb\\u003E\\u0022O\\u0027Reilly\\u0022 \\u0026 co\\u003C\\/b\\u003E\";</script>"},
        Case{"js_html", "<script>var x = {{.v}};</script>", tmpl::Html{"<p>"}, "<script>var x = \"\\u003Cp\\u003E\";</script>"},
        Case{"js_int", "<script>var x = 1-{{.v}};</script>", -3, "<script>var x = 1- -3 ;</script>"},
        Case{"js_time", "<script>var x = {{.v}};</script>", kTime, "<script>var x = \"2024-01-07T15:04:05+01:00\";</script>"},
        Case{"js_null", "<script>var x = {{.v}};</script>", tmpl::Value(), "<script>var x = null;</script>"},
        Case{"js_bool", "<script>var x = {{.v}};</script>", false, "<script>var x = false;</script>"},
        Case{"js_in_string", "<script>var x = \"{{.v}}\";</script>", "a\"b'c\\d\n</script>",
             "<script>var x = \"a\\u0022b\\u0027c\\\\d\\n\\u003C\\/script\\u003E\";</script>"},
        Case{"js_in_single_string", "<script>var x = '{{.v}}';</script>", "it's", "<script>var x = 'it\\u0027s';</script>"},
        Case{"js_line_separators", "<script>var x = \"{{.v}}\";</script>", "a\xE2\x80\xA8" "b\xE2\x80\xA9",
             "<script>var x = \"a\\u2028b\\u2029\";</script>"},
        Case{"js_regexp", "<script>var r = /{{.v}}/;</script>", "a.b*(c)", "<script>var r = /a\\u002Eb\\u002A\\u0028c\\u0029/;</script>"},
        Case{"js_regexp_empty", "<script>var r = /{{.v}}/;</script>", "", "<script>var r = /(?:)/;</script>"},
        Case{"js_after_division", "<script>var r = a / {{.v}} / 2;</script>", 4, "<script>var r = a / 4 / 2;</script>"},
        Case{"js_in_comment", "<script>// {{.v}}\nx()</script>", "gone", "<script>// \nx()</script>"},
        Case{"js_onclick", "<button onclick=\"f({{.v}})\">", "a\"b", "<button onclick=\"f(&#34;a\\u0022b&#34;)\">"},
        Case{"js_onclick_string", "<button onclick='f(\"{{.v}}\")'>", "x'y", "<button onclick='f(\"x\\u0027y\")'>"},
        // JSON data in a script element: values are JSON, and nothing ends the element.
        Case{"json_ld_text", "<script type=\"application/ld+json\">{\"headline\":{{.v}}}</script>",
             "\"}</script><!--<script>\u2028",
             "<script type=\"application/ld+json\">{\"headline\":\"\\u0022}\\u003C\\/script\\u003E\\u003C!--\\u003Cscript\\u003E\\u2028\"}</script>"},
        Case{"json_ld_in_string", "<script type=\"application/ld+json\">{\"url\":\"https://m.example/{{.v}}\"}</script>",
             "a\\\"b\n", "<script type=\"application/ld+json\">{\"url\":\"https://m.example/a\\\\\\u0022b\\n\"}</script>"},
        Case{"json_ld_time", "<script type=\"application/ld+json\">{\"datePublished\":{{.v}}}</script>", kTime,
             "<script type=\"application/ld+json\">{\"datePublished\":\"2024-01-07T15:04:05+01:00\"}</script>"},
        // Style.
        Case{"css_value", "<p style=\"color: {{.v}}\">", "#fff", "<p style=\"color: #fff\">"},
        Case{"css_words", "<p style=\"font-family: {{.v}}\">", "Source Sans, sans-serif", "<p style=\"font-family: Source Sans, sans-serif\">"},
        Case{"css_text", "<p style=\"color: {{.v}}\">", kText, "<p style=\"color: blocked\">"},
        Case{"css_expression", "<style>p { width: {{.v}} }</style>", "expression(alert(1))", "<style>p { width: blocked }</style>"},
        Case{"css_url", "<style>p { background: {{.v}} }</style>", "url(javascript:x)", "<style>p { background: blocked }</style>"},
        Case{"css_int", "<style>p { z-index: {{.v}} }</style>", 3, "<style>p { z-index: 3 }</style>"},
        Case{"css_html", "<p style=\"color: {{.v}}\">", tmpl::Html{"<b>red</b>"}, "<p style=\"color: blocked\">"},
        Case{"css_string", "<style>p::after { content: \"{{.v}}\" }</style>", "a\"</style>",
             "<style>p::after { content: \"a\\22 \\3C \\2F style\\3E \" }</style>"},
        // RCDATA.
        Case{"rcdata_text", "<title>{{.v}}</title>", "</title><script>", "<title>&lt;/title&gt;&lt;script&gt;</title>"},
        Case{"rcdata_html", "<textarea>{{.v}}</textarea>", kHtml, "<textarea>A &amp; B</textarea>"},
        Case{"rcdata_time", "<title>{{.v}}</title>", kTime, "<title>2024-01-07T15:04:05+01:00</title>"},
        // Comments are dropped, and so is any value inside them.
        Case{"comment", "a<!-- {{.v}} -->b", "x", "ab"}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Hostile values must not change the shape of the page: the bytes that open
// and close markup, attributes and strings appear exactly as often as with a
// harmless value, and no unsafe scheme reaches a URL attribute.
TEST(Xss, VectorsCannotChangeThePage) {
  // The members are unpacked by position in the loop below, so their order matters there.
  struct Ctx {
    std::string tmpl;
    // Stays false for "/a/{{.v}}" and "/s?q={{.v}}": the fixed text before the value already
    // settles that the address is relative, so a scheme in the value has no effect and is not
    // blocked.
    bool urlStart = false;  // the value starts a URL attribute
  };
  // Covers quoted and unquoted attributes alike. An unquoted value can be ended by a mere space,
  // which is what the vector "x onerror=alert(1)" tries.
  const std::vector<Ctx> contexts = {
      {"<p>{{.v}}</p>"},
      {"<p title=\"{{.v}}\">x</p>"},
      {"<p title='{{.v}}'>x</p>"},
      {"<p title={{.v}}>x</p>"},
      {"<a href=\"{{.v}}\">x</a>", true},
      {"<a href='{{.v}}'>x</a>", true},
      {"<a href={{.v}}>x</a>", true},
      {"<a href=\"/a/{{.v}}\">x</a>"},
      {"<a href=\"/s?q={{.v}}\">x</a>"},
      {"<img src=\"{{.v}}\">", true},
      {"<script>var x = {{.v}};</script>"},
      {"<script>var x = \"{{.v}}\";</script>"},
      {"<script>var x = '{{.v}}';</script>"},
      {"<script>var x = /{{.v}}/;</script>"},
      {"<button onclick=\"f({{.v}})\">x</button>"},
      {"<button onclick='f(\"{{.v}}\")'>x</button>"},
      {"<button onclick={{.v}}>x</button>"},
      {"<style>p { color: {{.v}} }</style>"},
      {"<style>p { content: \"{{.v}}\" }</style>"},
      {"<p style=\"color: {{.v}}\">x</p>"},
      {"<p style={{.v}}>x</p>"},
      {"<title>{{.v}}</title>"},
      {"<textarea>{{.v}}</textarea>"},
  };
  // The vectors include closing tags for the raw-text elements, quotes for both string kinds,
  // bytes that are not valid UTF-8, and text that is already escaped. The line separator is
  // written as a literal of its own, because the "a" of "alert" would otherwise be read as part of
  // the hex escape. The last vector gives its length, 9, to keep the leading NUL.
  const std::vector<std::string> vectors = {
      "<script>alert(1)</script>",
      "\"><script>alert(1)</script>",
      "'><script>alert(1)</script>",
      "\" onmouseover=\"alert(1)",
      "' onmouseover='alert(1)",
      "x onerror=alert(1)",
      "javascript:alert(1)",
      "JAVASCRIPT:alert(1)",
      "data:text/html,<script>alert(1)</script>",
      "</script><script>alert(1)</script>",
      "</style><script>alert(1)</script>",
      "</title><script>alert(1)</script>",
      "</textarea><script>alert(1)</script>",
      "\";alert(1);//",
      "';alert(1);//",
      "\\\";alert(1);//",
      "`;alert(1);//",
      "<!--<script>",
      "]]><script>",
      "expression(alert(1))",
      "red;background:url(javascript:alert(1))",
      "\xE2\x80\xA8" "alert(1)",
      "\xC0<script>\xFF\xFE",
      "&lt;script&gt;",
      "&#34;><script>",
      std::string("\0<script>", 9),
  };
  auto count = [](const std::string& s, char c) { return std::count(s.begin(), s.end(), c); };
  for (const auto& [ctx, urlStart] : contexts) {
    // The harmless value fixes how many delimiters the template itself brings: "<p>SAFE</p>" has
    // two of "<" and two of ">", and a hostile value must leave those counts as they are.
    tmpl::Map safe{{"v", "SAFE"}};
    std::string base = renderOrError(ctx, safe);
    // A context that fails to render would give the same error text for harmless and hostile
    // values, and the counts would then agree without testing anything.
    ASSERT_EQ(base.find("ERROR"), std::string::npos) << ctx << ": " << base;
    for (const std::string& v : vectors) {
      tmpl::Map data{{"v", v}};
      std::string out = renderOrError(ctx, data);
      for (char c : {'<', '>', '"', '\'', '`'})
        EXPECT_EQ(count(out, c), count(base, c)) << "context " << ctx << ", value " << v << ": " << out;
      // The prefixes match the spellings in the vector list exactly, so a new vector with a scheme
      // in another spelling needs its prefix added here, or its blocking goes unchecked.
      if (urlStart && (v.starts_with("javascript") || v.starts_with("JAVASCRIPT") || v.starts_with("data"))) {
        EXPECT_NE(out.find("about:invalid#blocked"), std::string::npos) << ctx << " " << out;
      }
    }
  }
}

// Long values go through the wide scans of the escapers: every byte that
// needs escaping must be caught at every position of a long run.
TEST(Escape, SpecialBytesAtEveryPositionOfLongValues) {
  // Expected output for one byte in element content, written apart from the escaper's own table.
  // NUL turns into the three bytes of U+FFFD; a byte not listed passes unchanged, even 0x80 and
  // 0xFF, which are not valid UTF-8 alone.
  auto html = [](char c) -> std::string {
    switch (c) {
      case '&': return "&amp;";
      case '<': return "&lt;";
      case '>': return "&gt;";
      case '"': return "&#34;";
      case '\'': return "&#39;";
      case '`': return "&#96;";
      case '\0': return "\xEF\xBF\xBD";
      default: return std::string(1, c);
    }
  };
  // Expected output for one byte in the path of a double-quoted URL attribute. Two layers are
  // folded into one: the URL layer encodes a byte as %XX or keeps it, and the attribute layer then
  // turns a kept "&" or "'" into an entity.
  auto url = [](char c) -> std::string {
    static const std::string keep = "-._~:/?#[]@!$()*+,;=%";
    // isalnum has undefined behaviour for negative arguments other than EOF, and a signed 0x80
    // shifted right would give a negative index into hex.
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || keep.find(c) != std::string::npos) return std::string(1, c);
    if (c == '&') return "&amp;";
    if (c == '\'') return "&#39;";
    static const char hex[] = "0123456789ABCDEF";
    // High half first: a space, 0x20, gives "%20", and 0xFF gives "%FF".
    return std::string{'%', hex[u >> 4], hex[u & 15]};
  };
  // Mixes bytes that need escaping in both contexts with some that need it in one: a space passes
  // in element content but becomes %20 in a URL. "=" passes in both, so escaping too much is
  // noticed as well.
  static constexpr char kSpecials[] = "&<>\"'`\0 \x7F\x80\xFF\x1F\\^{|}=";
  // The explicit length keeps the NUL in the middle and drops the terminator. Built from the
  // pointer alone, the string would end after the first six characters.
  const std::string specials(kSpecials, sizeof kSpecials - 1);
  // The lengths sit just below, at and just above 16 and 32, where a block scan hands over to its
  // remainder. 100 is six blocks of 16 and four bytes more.
  for (std::size_t len : {15u, 16u, 17u, 31u, 32u, 33u, 64u, 100u}) {
    for (std::size_t pos = 0; pos < len; ++pos) {
      for (char special : specials) {
        std::string v(len, 'a');
        v[pos] = special;
        // The second, mirrored byte makes the scan resume after its first stop. With length 16 and
        // position 7 the two are neighbours at 7 and 8; with length 15 and position 7 they are the
        // same byte, so one special remains.
        v[len - 1 - pos] = special;
        std::string wantHtml, wantUrl;
        for (char c : v) {
          wantHtml += html(c);
          wantUrl += url(c);
        }
        tmpl::Map data{{"v", v}};
        ASSERT_EQ(renderOrError("{{.v}}", data), wantHtml) << len << " " << pos << " " << int(special);
        // The slash in the template puts the value inside the path, where no scheme is looked for,
        // so the comparison is about byte escaping alone.
        ASSERT_EQ(renderOrError("<a href=\"/{{.v}}\">", data), "<a href=\"/" + wantUrl + "\">")
            << len << " " << pos << " " << int(special);
      }
    }
  }
}

// Each escaper's wide scan must stop wherever its table replaces a byte: for
// every byte value, a long value holding it at any offset is escaped exactly
// as the byte alone is between the runs around it.
TEST(Escape, EveryByteAtEveryOffsetAsAlone) {
  // "@" stands for the place of the value. It must occur once in each entry, since the code below
  // replaces the first one found.
  const char* const contexts[] = {
      "<p>@</p>",          "<title>@</title>",          "<p title=\"@\">",      "<p title='@'>",
      "<p title=@>",       "<a href=\"/@\">",            "<a href=/@>",           "<a href=\"/?q=@\">",
      "<script>\"@\"</script>", "<script>/@/</script>", "<p onclick=\"'@'\">",   "<p onclick=/@/>",
      "<style>\"@\"</style>",   "<p style=\"content:'@'\">",
  };
  constexpr std::size_t len = 48;  // three blocks of the 16-byte scan
  for (std::string_view ctx : contexts) {
    std::string one(ctx), three(ctx);
    one.replace(one.find('@'), 1, "{{.v}}");
    // The byte under test gets an action of its own between the two runs, so it is escaped as a
    // one-byte value. Joined, the three outputs must equal the output of the whole value.
    three.replace(three.find('@'), 1, "{{.a}}{{.b}}{{.c}}");
    // Both templates are parsed once per context and then rendered for 256 bytes at 46 offsets,
    // 11776 pairs, so parsing inside the loops would be costly.
    tmpl::Set set;
    ASSERT_TRUE(set.parse("one", one));
    ASSERT_TRUE(set.parse("three", three));
    for (int b = 0; b < 256; ++b) {
      // Offsets run from 1 to 46, which leaves at least one byte on either side. An empty run
      // would not be neutral in every context: js_regexp_empty shows an empty value printing as
      // (?:).
      for (std::size_t at = 1; at + 1 < len; ++at) {
        // The filler must not be a hex digit. With "a", the whole value would contain "%aa", which
        // a path keeps as an escape, while the lone "%" becomes "%25", and the two sides would
        // differ for a correct escaper.
        std::string v(len, 'x');
        v[at] = static_cast<char>(b);
        std::string_view sv(v);
        tmpl::Map whole{{"v", sv}};
        // The three slices view v, which is neither changed nor destroyed before both renders are
        // done.
        tmpl::Map parts{{"a", sv.substr(0, at)}, {"b", sv.substr(at, 1)}, {"c", sv.substr(at + 1)}};
        std::string got, want;
        ASSERT_TRUE(set.render("one", whole, got));
        ASSERT_TRUE(set.render("three", parts, want));
        ASSERT_EQ(got, want) << ctx << ": byte " << b << " at " << at;
      }
    }
  }
}

// Trusted HTML whose line feeds are shown as line breaks: "<br>" and the
// line feed in element content, and everywhere else exactly the text with
// "<br>" before each line feed.
TEST(Escape, HtmlWithLineBreaks) {
  // The second member, true, asks for the line breaks. The text has a single line feed and a
  // double one, so three breaks are due, two of them in a row.
  const tmpl::Html lines{"a\n<i>\"x\"</i>\n\nz", true};
  // The same text with the breaks written by hand and the flag left off; it serves as the
  // reference for the last loop.
  const tmpl::Html marked{"a<br>\n<i>\"x\"</i><br>\n<br>\nz"};
  const std::pair<const char*, const char*> cases[] = {
      {"<div>{{.v}}</div>", "<div>a<br>\n<i>\"x\"</i><br>\n<br>\nz</div>"},
      {"<div>{{.v}}|{{.v}}</div>", "<div>a<br>\n<i>\"x\"</i><br>\n<br>\nz|a<br>\n<i>\"x\"</i><br>\n<br>\nz</div>"},
      {"<p title=\"{{.v}}\">", "<p title=\"a\n&#34;x&#34;\n\nz\">"},
      {"<title>{{.v}}</title>", "<title>a\n&#34;x&#34;\n\nz</title>"},
      {"<script>var x = {{.v}};</script>",
       "<script>var x = \"a\\u003Cbr\\u003E\\n\\u003Ci\\u003E\\u0022x\\u0022\\u003C\\/i\\u003E\\u003Cbr\\u003E\\n"
       "\\u003Cbr\\u003E\\nz\";</script>"},
      {"<script>var x = '{{.v}}';</script>",
       "<script>var x = 'a\\u003Cbr\\u003E\\n\\u003Ci\\u003E\\u0022x\\u0022\\u003C\\/i\\u003E\\u003Cbr\\u003E\\n"
       "\\u003Cbr\\u003E\\nz';</script>"},
  };
  for (const auto& [t, want] : cases) {
    tmpl::Map data{{"v", lines}};
    EXPECT_EQ(renderOrError(t, data), want) << t;
  }
  // Without line feeds, or without the flag, nothing changes.
  tmpl::Map flat{{"v", tmpl::Html{"<b>x</b>", true}}}, plain{{"v", tmpl::Html{"a\nb"}}};
  // The flag without a line feed adds nothing, and below it a line feed without the flag stays
  // bare.
  EXPECT_EQ(renderOrError("<p>{{.v}}</p>", flat), "<p><b>x</b></p>");
  EXPECT_EQ(renderOrError("<p>{{.v}}</p>", plain), "<p>a\nb</p>");
  // Every other place, including records in script: as the marked-up text.
  const char* const others[] = {"<p title={{.v}}>", "<a href=\"{{.v}}\">", "<a href=\"/s?q={{.v}}\">",
                                "<p onclick=\"f({{.v}})\">", "<style>p { content: \"{{.v}}\" }</style>",
                                "<p style=\"color: {{.v}}\">", "<textarea>{{.v}}</textarea>",
                                "<script>var m = {{.m}};</script>"};
  tmpl::Map withLines{{"v", lines}}, withMarks{{"v", marked}};
  // Puts the value inside a map as well, so that the last template above, which prints m as a
  // script object, meets it as a member and not directly.
  withLines.set("m", withLines);
  withMarks.set("m", withMarks);
  // Compares two renders with each other, so no exact bytes are fixed here: the flagged text must
  // act like the marked-up one whether a place encodes it, strips it or refuses it.
  for (const char* t : others) EXPECT_EQ(renderOrError(t, withLines), renderOrError(t, withMarks)) << t;
}

// The site's own kinds of values in a listing, end to end.
TEST(Escape, ArticleLinkAndUntrustedSource) {
  // The title is a plain string, so its <i> is shown as text, unlike a tmpl::Html value. The
  // slug's two letters outside ASCII take two bytes each, hence %C4%8D and %C5%A1.
  tmpl::Map data{{"id", 12}, {"slug", "čaršija"}, {"url", "javascript:alert(document.cookie)"}, {"title", "A <i>b</i>"}};
  EXPECT_EQ(renderOrError("<a href=\"/{{.id}}/{{.slug}}\">{{.title}}</a> <a href=\"{{.url}}\" rel=\"noopener\">izvor</a>", data),
            "<a href=\"/12/%C4%8Dar%C5%A1ija\">A &lt;i&gt;b&lt;/i&gt;</a> <a href=\"about:invalid#blocked\" rel=\"noopener\">izvor</a>");
}

}  // namespace
