/*
 * Table tests pin the results of the path functions one input at a time, and two wider tests tie
 * functions to each other. The walk over short paths holds the quick check to the result of the
 * full cleaning, so a change to one without the other fails there. The byte round trip does the
 * same for encoding and decoding. The functions take their input as arguments and the tests share
 * no state, so they can run in any order.
 */
#include "http/path.h"

#include <functional>
#include <utility>
#include <string>

#include <gtest/gtest.h>

namespace {

struct CanonicalCase {
  std::string in;
  std::string want;
};

// Rules behind the rows: the result starts with a slash, ".." at the root is dropped, and a final
// slash survives. So "/a/b/.." gives "/a" but "/a/b/../" gives "/a/". Names that merely contain
// dots, such as "..." or "..c", are ordinary segments.
const CanonicalCase canonicalCases[] = {
    {"", "/"},
    {"/", "/"},
    {"a", "/a"},
    {"a/", "/a/"},
    {".", "/"},
    {"./", "/"},
    {"//", "/"},
    {"//dan/2024-01-08", "/dan/2024-01-08"},
    {"/dan/./2024-01-08", "/dan/2024-01-08"},
    {"/x/../123/some-slug", "/123/some-slug"},
    {"/..", "/"},
    {"/../a", "/a"},
    {"/../../x/", "/x/"},
    {"/a/../b", "/b"},
    {"/a/..", "/"},
    {"/a/../", "/"},
    {"/a/b/..", "/a"},
    {"/a/b/../", "/a/"},
    {"/a/b/c/../../d", "/a/d"},
    {"/a/./", "/a/"},
    {"/./", "/"},
    {"/a//b/", "/a/b/"},
    {"/dan/2024-01-08/", "/dan/2024-01-08/"},
    {"/...", "/..."},
    {"/a/.b/..c", "/a/.b/..c"},
    {"/a/b/", "/a/b/"},
    {"/a///", "/a/"},
};

TEST(CanonicalPath, Table) {
  for (const auto& c : canonicalCases) {
    EXPECT_EQ(http::CanonicalPath(c.in), c.want) << "path \"" << c.in << "\"";
  }
}

// Every path over a small alphabet, up to a length: the quick check must
// agree with building the canonical form, and the form must be stable.
// Relative paths keep their leading ".." and never gain a slash.
TEST(CleanPath, Table) {
  // Unlike the canonical form, a trailing slash goes ("dir/" gives "dir") and an empty result is
  // written ".".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"web/tpl/a.html", "web/tpl/a.html"},
      {"./web//tpl/./a.html", "web/tpl/a.html"},
      {"web/tpl/../data/a.html", "web/data/a.html"},
      {"web/..", "."},
      {"../a", "../a"},
      {"../../a/../b", "../../b"},
      {"a/../../b", "../b"},
      {"dir/", "dir"},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/../a", "/a"},
      {"/a/b/../..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(http::CleanPath(in), want) << "path \"" << in << "\"";
}

TEST(CanonicalPath, QuickCheckAgreesWithCleaning) {
  const char alphabet[] = {'/', '.', 'a'};
  std::string p;
  // Depth first over one shared string: each level appends a character, recurses and takes it off
  // again. Depth 8 visits 1 + 3 + 9 + ... + 6561 = 9841 paths.
  std::function<void(std::size_t)> walk = [&](std::size_t depth) {
    std::string canonical = http::CanonicalPath(p);
    EXPECT_EQ(http::IsCanonicalPath(p), canonical == p) << "path \"" << p << "\"";
    EXPECT_EQ(http::CanonicalPath(canonical), canonical) << "path \"" << p << "\"";
    EXPECT_TRUE(http::IsCanonicalPath(canonical)) << "path \"" << p << "\"";
    // Comes after the checks so that paths of the full length are checked too.
    if (depth == 0) return;
    for (char c : alphabet) {
      p.push_back(c);
      walk(depth - 1);
      p.pop_back();
    }
  };
  walk(8);
}

struct DecodeCase {
  std::string in;
  bool ok;
  std::string want;
};

TEST(PercentDecode, Table) {
  // The literals are split after \x8D because a hex escape takes in all hex digits that follow,
  // and the "e" of "evapi" is one.
  const DecodeCase cases[] = {
      {"/123/%C4%8Devapi", true, "/123/\xC4\x8D" "evapi"},
      {"/123/%c4%8devapi", true, "/123/\xC4\x8D" "evapi"},
      {"/123/a%2Fb", true, "/123/a/b"},
      {"%41%42", true, "AB"},
      {"a+b", true, "a+b"},
      {"%00", true, std::string(1, '\0')},
      {"", true, ""},
      {"%", false, ""},
      {"abc%", false, ""},
      {"%4", false, ""},
      {"%zz", false, ""},
      {"%G1", false, ""},
      {"/a%2", false, ""},
  };
  for (const auto& c : cases) {
    // Decoding must replace this text, even for an empty input. After a refusal the content of out
    // is left open.
    std::string out = "left over";
    bool ok = http::PercentDecode(c.in, out);
    EXPECT_EQ(ok, c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
}

TEST(EncodedPath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"/dan/2024-01-08", "/dan/2024-01-08"},
      {"/a b", "/a%20b"},
      {"/\xC4\x8D", "/%C4%8D"},
      {"/a?b#c%d", "/a%3Fb%23c%25d"},
      {"/!$&'()*+,;=:@-._~", "/!$&'()*+,;=:@-._~"},
      {"/\x7f\"<>\\^`{|}", "/%7F%22%3C%3E%5C%5E%60%7B%7C%7D"},
  };
  for (const auto& [in, want] : cases) {
    // The "x" must survive, since the function appends.
    std::string out = "x";
    http::AppendEncodedPath(out, in);
    EXPECT_EQ(out, "x" + want) << in;
  }
}

TEST(EncodedPath, DecodesBackToEveryByte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  std::string encoded;
  http::AppendEncodedPath(encoded, all);
  std::string decoded;
  ASSERT_TRUE(http::PercentDecode(encoded, decoded));
  EXPECT_EQ(decoded, all);
}

}  // namespace
