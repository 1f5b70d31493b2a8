// The config.json the installer writes for PORT and HOST, held to what the agent itself reads
// (decodeConfig): every file written must decode, with the given values, and keep what the
// agent was reading for the keys not given.

#include "installer/config_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/config.hpp"

namespace {

using namespace installer;

// One object around the given number of arrays, one inside the other, so nested(999) is 1000
// containers deep and nested(1000) is 1001.
std::string nested(int levels) {
  return "{\"deep\": " + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// The agent's reading of a file, with its defaults; none when it does not read the file.
std::optional<Config> agentReads(std::string_view content) {
  // An empty string counts as not set: {"port": ""} gives the default port, just as a missing key
  // does. A document that fails to decode gives none, which callers must keep apart from a
  // document that decodes to defaults.
  auto config = decodeConfig(content);
  if (!config) return std::nullopt;
  if (config->Port.empty()) config->Port = ::defaultPort;
  if (config->Host.empty()) config->Host = ::defaultHost;
  return *config;
}

// What must hold for every file written: the agent reads it, with the given values, and for a
// key not given the value it read before (or its default).
void expectAgentReads(std::optional<std::string_view> existing, const configSettings& given) {
  // Shared by the table of cases and the seed files, so it derives its expectations from the
  // inputs instead of taking them as arguments.
  const configUpdate update = updatedConfig(existing, given);
  const auto after = agentReads(update.content);
  // The assertion leaves this function alone, not the calling test, so a caller's loop goes on to
  // its next case. The decoder's error is asked for only when the assertion fails, when there is
  // one to read.
  ASSERT_TRUE(after) << update.content << "\n" << decodeConfig(update.content).error().text();
  // None both when there is no file and when the agent cannot read it, so in either case the keys
  // not given are expected to have their defaults.
  const std::optional<Config> before = existing ? agentReads(*existing) : std::nullopt;
  const Config fallback{std::string(::defaultPort), std::string(::defaultHost)};
  EXPECT_EQ(after->Port, given.port.value_or(before.value_or(fallback).Port)) << update.content;
  EXPECT_EQ(after->Host, given.host.value_or(before.value_or(fallback).Host)) << update.content;
  // Starting with the brace also rules out a byte-order mark carried over from the old file.
  EXPECT_TRUE(update.content.starts_with("{") && update.content.ends_with("}\r\n"))
      << update.content;
}

TEST(InstallerConfig, JsonStringsDecodeToTheirText) {
  // The last text is written as two literals because a hex escape takes in every hex digit after
  // it, and b is one: joined up, it would no longer be the byte FF followed by a letter.
  struct {
    std::string_view text, json;
  } cases[] = {{"", "\"\""},
               {"9632", "\"9632\""},
               {"[::1]", "\"[::1]\""},
               {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
               {"\n\r\t\x01\x1f\x7f", "\"\\n\\r\\t\\u0001\\u001f\\u007f\""},
               {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
               {"a\xFF"
                "b",
                "\"a\\ufffdb\""}};
  for (const auto& c : cases) {
    EXPECT_EQ(jsonString(c.text), c.json);
    // The result goes through the agent's decoder as a host value, so the escapes are checked
    // against the reader that will meet them as well as against the expected spelling.
    const auto decoded = decodeConfig("{\"host\": " + jsonString(c.text) + "}");
    ASSERT_TRUE(decoded) << c.json;
    // A byte that is not valid UTF-8 is written as U+FFFD, so that text cannot come back as it
    // was; for it, decoding at all is enough.
    if (c.text.find('\xFF') == std::string_view::npos) {
      EXPECT_EQ(decoded->Host, c.text);
    }
  }
}

TEST(InstallerConfig, TopLevelMembersAsWritten) {
  // A member's key is decoded, while its text and value are slices of the source with their
  // spacing and escapes intact. That lets a key spelled with an escape be recognised as port and a
  // member still be copied out unchanged.
  const auto members = topLevelMembers(
      " {\"\\u0070ort\" : \"80\", \"x\": {\"port\": 1}, "
      "\"list\":[1,2.5e-3,true,null],\"e\":\"\\ud800\"}\r\n");
  ASSERT_TRUE(members) << members.error().text();
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].key, "port");
  EXPECT_EQ((*members)[0].text, "\"\\u0070ort\" : \"80\"");
  EXPECT_EQ((*members)[0].value, "\"80\"");
  // The port inside x stays part of x's value and is not a member of its own.
  EXPECT_EQ((*members)[1].value, "{\"port\": 1}");
  EXPECT_EQ((*members)[2].value, "[1,2.5e-3,true,null]");
  EXPECT_EQ((*members)[3].key, "e");
  // A null document is accepted and has no members, the same as an empty object.
  EXPECT_TRUE(topLevelMembers("null")->empty());
  EXPECT_TRUE(topLevelMembers(" {} ")->empty());
  // As deep as the agent reads: 1000 containers.
  EXPECT_TRUE(topLevelMembers(nested(999)));
  // The decoder must accept the same depth, or a file could be kept that the agent then refuses.
  EXPECT_TRUE(decodeConfig(nested(999)));
  const auto marked = topLevelMembers("\xEF\xBB\xBF{\"host\": \"h\"}");
  ASSERT_TRUE(marked);
  // The mark is skipped and belongs to no member's text.
  EXPECT_EQ((*marked)[0].text, "\"host\": \"h\"");
}

// A file the agent does not read is one the installer does not keep, for the agent's reason.
TEST(InstallerConfig, DocumentsTheAgentRefuses) {
  // The entry with zero bytes is given its length, 6, because a string built from the bare literal
  // would stop at the first zero.
  for (const std::string& text : {std::string(""),
                                  std::string("\xEF\xBB\xBF"),
                                  std::string("\xFF\xFE{\0}\0", 6),
                                  std::string("{\"a\": 1,}"),
                                  std::string("{\"a\": 1} x"),
                                  std::string("{/* c */}"),
                                  std::string("{a: 1}"),
                                  std::string("{\"a\" 1}"),
                                  std::string("{\"a\": \"\xFF\"}"),
                                  std::string("{\"a\": \"\xED\xA0\x80\"}"),
                                  std::string("{\"a\": \"x\ty\"}"),
                                  std::string("{\"a\": \"\\x\"}"),
                                  std::string("{\"a\": \"\\u12\"}"),
                                  std::string("{\"a\": 01}"),
                                  std::string("{\"a\": 1.}"),
                                  std::string("{\"a\": -}"),
                                  std::string("{\"a\": tru}"),
                                  std::string("{\"a\": [1 2]}"),
                                  std::string("{\"a\": 1"),
                                  std::string("[1]"),
                                  std::string("\"text\""),
                                  std::string("{\"port\": 80}"),
                                  std::string("{\"HOST\": [\"h\"]}"),
                                  nested(1000)}) {
    const auto members = topLevelMembers(text);
    ASSERT_FALSE(members) << text;
    const auto agent = decodeConfig(text);
    ASSERT_FALSE(agent) << text;
    // The wording must match too, including for a port that is a number or a HOST that is an
    // array, so topLevelMembers has to apply the agent's type rules and not just the JSON grammar.
    EXPECT_EQ(members.error().text(), agent.error().text());
  }
}

// An existing of none means no file, which is not the same as a file holding null: the first gets
// both keys written, the second only the key given.
struct updateCase {
  const char* name;
  std::optional<std::string> existing;
  configSettings given;
  std::string content;  // the whole new file
};

// The expected files show the layout rules: a key already present is replaced where it first
// stands and its other spellings are dropped, while a new key goes at the end. With a, PORT, b,
// port and an escaped port, giving 8080 leaves a, port, b. A file the agent cannot read
// contributes nothing, so even its readable host is lost to the default.
TEST(InstallerConfig, UpdatedFiles) {
  const updateCase cases[] = {
      {"no file, PORT",
       std::nullopt,
       {"8080", {}},
       "{\r\n  \"port\": \"8080\",\r\n  \"host\": \"0.0.0.0\"\r\n}\r\n"},
      {"no file, both",
       std::nullopt,
       {"8080", "[::1]"},
       "{\r\n  \"port\": \"8080\",\r\n  \"host\": \"[::1]\"\r\n}\r\n"},
      {"the example, HOST",
       "{\"port\": \"9632\", \"host\": \"0.0.0.0\"}\r\n",
       {{}, "127.0.0.1"},
       "{\r\n  \"port\": \"9632\",\r\n  \"host\": \"127.0.0.1\"\r\n}\r\n"},
      {"other members kept as written",
       "{\"host\" : \"10.0.0.1\", \"note\":{\"a\": [1, 2]}}",
       {"8080", {}},
       "{\r\n  \"host\" : \"10.0.0.1\",\r\n  \"note\":{\"a\": [1, 2]},\r\n  \"port\": "
       "\"8080\"\r\n}\r\n"},
      {"every spelling of the key replaced at the first",
       "{\"a\": 1, \"PORT\": \"1\", \"b\": 2, \"port\": null, \"\\u0070ort\": \"3\"}",
       {"8080", {}},
       "{\r\n  \"a\": 1,\r\n  \"port\": \"8080\",\r\n  \"b\": 2\r\n}\r\n"},
      {"null", "null", {"8080", {}}, "{\r\n  \"port\": \"8080\"\r\n}\r\n"},
      {"empty object, both",
       "{}",
       {"1", "h"},
       "{\r\n  \"port\": \"1\",\r\n  \"host\": \"h\"\r\n}\r\n"},
      {"a byte-order mark: the members kept, the mark dropped",
       "\xEF\xBB\xBF{\"host\": \"10.0.0.1\"}",
       {"8080", {}},
       "{\r\n  \"host\": \"10.0.0.1\",\r\n  \"port\": \"8080\"\r\n}\r\n"},
      {"UTF-16: replaced",
       std::string("\xFF\xFE{\0}\0", 6),
       {"8080", {}},
       "{\r\n  \"port\": \"8080\",\r\n  \"host\": \"0.0.0.0\"\r\n}\r\n"},
      {"a port that is a number: replaced",
       "{\"port\": 80, \"host\": \"10.0.0.1\"}",
       {{}, "h"},
       "{\r\n  \"port\": \"9632\",\r\n  \"host\": \"h\"\r\n}\r\n"},
      {"a trailing comma: replaced",
       "{\"host\": \"10.0.0.1\",}",
       {"1", {}},
       "{\r\n  \"port\": \"1\",\r\n  \"host\": \"0.0.0.0\"\r\n}\r\n"},
      {"invalid UTF-8 elsewhere: replaced",
       "{\"x\": \"\xC0\xAF\", \"host\": \"10.0.0.1\"}",
       {"1", {}},
       "{\r\n  \"port\": \"1\",\r\n  \"host\": \"0.0.0.0\"\r\n}\r\n"},
      {"lone surrogates and huge exponents kept",
       "{\"x\": \"\\udc00\", \"n\": 1e99999999999}",
       {"1", {}},
       "{\r\n  \"x\": \"\\udc00\",\r\n  \"n\": 1e99999999999,\r\n  \"port\": \"1\"\r\n}\r\n"},
      {"a value that needs escapes",
       std::nullopt,
       {"1", "a\"b\\"},
       "{\r\n  \"port\": \"1\",\r\n  \"host\": \"a\\\"b\\\\\"\r\n}\r\n"},
  };
  for (const updateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The view points into the case's own string, which outlives both calls below.
    const auto existing = c.existing ? std::optional<std::string_view>(*c.existing) : std::nullopt;
    // This pins the exact bytes; the next check pins what those bytes mean to the agent.
    EXPECT_EQ(updatedConfig(existing, c.given).content, c.content);
    expectAgentReads(existing, c.given);
  }
  EXPECT_EQ(updatedConfig(std::nullopt, {"1", {}}).note, "no file there: a new one");
  // The count leaves out the member being replaced: of a and port, only a is kept.
  EXPECT_EQ(updatedConfig("{\"a\": 1, \"port\": \"2\"}", {"1", {}}).note,
            "kept 1 member of the existing file");
  // The note repeats the decoder's reason, so a change to that wording has to be made here as
  // well.
  EXPECT_EQ(updatedConfig("{\"port\": 80}", {"1", {}}).note,
            "replaced the existing file, which the agent does not read: \"port\" must be a string, "
            "found a number");
}

// Every config.json the agent's own decoder is tried with (the fuzzers' seeds), with each
// combination of settings: the file written decodes, with what was given and what was kept.
TEST(InstallerConfig, EveryFuzzSeedGivesAFileTheAgentReads) {
  const std::filesystem::path seeds =
      std::filesystem::path(AGENT_TEST_SOURCE_DIR) / "fuzz" / "corpus" / "config_fuzz";
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    // Binary mode keeps line endings and odd bytes as they are in the seed.
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    files.push_back(content.str());
  }
  // Without this, an empty directory would let the loops below pass having checked nothing.
  ASSERT_GE(files.size(), 5u) << seeds;
  // Port alone, host alone, then both.
  const configSettings settings[] = {{"8080", {}}, {{}, "[::1]"}, {"http", "127.0.0.1"}};
  for (const std::string& file : files) {
    for (const configSettings& given : settings) {
      SCOPED_TRACE(file);
      expectAgentReads(file, given);
    }
  }
}

// The last spelling of the key wins, so Port 1 followed by PORT 2 gives 2, but a later null leaves
// the earlier value standing. An empty port, a nested one, or a file that does not decode gives
// the default.
TEST(InstallerConfig, PortInEffectIsTheAgents) {
  struct {
    std::optional<std::string> content;
    std::string_view port;
  } cases[] = {{std::nullopt, "9632"},
               {"{\"port\": \"8080\"}", "8080"},
               {"{\"Port\": \"1\", \"PORT\": \"2\"}", "2"},
               {"{\"port\": \"1\", \"Port\": null}", "1"},
               {"{\"port\": \"\"}", "9632"},
               {"{\"port\": \"http\"}", "http"},
               {"{\"x\": {\"port\": \"1\"}}", "9632"},
               {"{\"port\": 8080}", "9632"},
               {"\xEF\xBB\xBF{\"port\": \"8080\"}", "8080"},
               {"{\"port\": \"8080\",}", "9632"},
               {"null", "9632"}};
  for (const auto& c : cases) {
    const auto content = c.content ? std::optional<std::string_view>(*c.content) : std::nullopt;
    EXPECT_EQ(portInEffect(content), c.port) << c.content.value_or("(none)");
    // The expected port is also held to the agent's own reading, so the table cannot drift from
    // what the decoder does.
    if (c.content) {
      const auto agent = agentReads(*c.content);
      EXPECT_EQ(agent ? agent->Port : std::string(::defaultPort), c.port) << *c.content;
    }
  }
}

}  // namespace
