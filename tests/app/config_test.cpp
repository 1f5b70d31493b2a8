/*
 * Checks how the text of a config file becomes port and host settings, from decoding one text up
 * to choosing among several files. The decoding tests feed tables of JSON to decodeConfig and
 * compare the fields or the exact error text. The candidate tests compare the ordered list of
 * paths, and the loading tests write real files into a TempFolder and compare the resulting Config
 * with the captured log lines. Decoding leaves an absent field empty; defaults appear only at the
 * loading stage. Some tests set the ProgramData variable or look at the working directory, which
 * belong to the whole process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "base/text.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_environment.hpp"
#include "system/process.hpp"

namespace fs = std::filesystem;

namespace {

// Narrowed to char because preferred_separator is a wchar_t on Windows, while the expected paths
// are built as UTF-8 strings. The separator is ASCII on either kind of system, so nothing is lost.
const std::string sep(1, static_cast<char>(fs::path::preferred_separator));

// Gives balanced empty arrays, one inside the other: nested(2) is "[[]]". The decoding tests use
// it to stand on both sides of the depth limit.
std::string nested(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  // The clock value tells separate runs apart, and the counter tells apart folders made within one
  // run, even when two are created in the same tick.
  TempFolder() {
    static std::atomic<int> counter = 0;
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = fs::temp_directory_path() /
            ("config_test_" + std::to_string(ticks) + "_" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  // Uses the overload that reports through an error code, since an exception leaving a destructor
  // would end the whole test program. A folder that cannot be removed is left behind without
  // failing the test.
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

  // Writes content to a file at a path relative to the folder, creating folders on the way.
  fs::path write(const fs::path& relative, std::string_view content) const {
    const fs::path file = path_ / relative;
    fs::create_directories(file.parent_path());
    // Binary mode keeps line ends and byte-order marks exactly as given. The stream is a
    // temporary, so it is flushed and closed at the end of this statement, before a caller can
    // load the file. An existing file is replaced, which lets a test reuse one path for several
    // contents.
    std::ofstream(file, std::ios::binary).write(content.data(), std::streamsize(content.size()));
    return file;
  }

 private:
  fs::path path_;
};

// Going through char8_t makes the path constructor read the bytes as UTF-8. From a plain
// std::string, Windows would read them in the active code page and give another folder name for
// non-ASCII text.
fs::path fromUtf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// Runs loadConfigFrom and returns its result with the messages it logged.
std::pair<Config, std::vector<std::string>> loadLogged(const std::vector<fs::path>& candidates) {
  // The capture has to exist before the load starts, and its messages are copied into the result
  // before it goes out of scope. The well-formedness check uses EXPECT, so a failure there still
  // returns the pair to the caller.
  const logCapture log;
  Config config = loadConfigFrom(candidates);
  EXPECT_TRUE(log.wellFormed());
  return {std::move(config), log.messages()};
}

// port and host are what decodeConfig itself gives. An empty string covers both an absent key and
// a key with an empty value, because no default is filled in at this stage.
struct DecodeCase {
  std::string name;
  std::string content;
  std::string port;
  std::string host;
};

// Each case decodes, to its port and host.
void expectDecodes(const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Config> config = decodeConfig(c.content);
    // A failed ASSERT returns from this helper only: the remaining rows are not run, but the
    // calling test goes on. It has to come before the fields are read, as they exist only when
    // decoding succeeded.
    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_EQ(config->Port, c.port);
    EXPECT_EQ(config->Host, c.host);
  }
}

TEST(DecodeConfig, AcceptsAndReadsFields) {
  // Key names match whatever their case, and the order in the text decides between repeats:
  // {"PORT":"2","port":"1"} gives 1 because it comes last, not because its case is exact. A null
  // leaves the earlier value in place, so "1" followed by null stays "1". Only top-level keys
  // count, and the values are not checked, which is why "http" is accepted as a port.
  const std::vector<DecodeCase> cases = {
      {"both", R"({"port":"8080","host":"127.0.0.1"})", "8080", "127.0.0.1"},
      {"port only", R"({"port":"8080"})", "8080", ""},
      {"empty port", R"({"port":"","host":""})", "", ""},
      {"empty object", "{}", "", ""},
      {"top-level null", "null", "", ""},
      {"white space around", " \r\n\t{ \"port\" : \"1\" }\r\n\t ", "1", ""},
      {"keys in other cases", R"({"PORT":"1","Host":"h"})", "1", "h"},
      {"later key wins", R"({"port":"1","PORT":"2","host":"a","host":"b"})", "2", "b"},
      {"exact then other case", R"({"PORT":"2","port":"1"})", "1", ""},
      {"null keeps earlier", R"({"port":"1","port":null,"Host":"h","HOST":null})", "1", "h"},
      {"null alone", R"({"port":null})", "", ""},
      {"spaces kept", R"({"port":"  ","host":" a b "})", "  ", " a b "},
      {"not checked", R"({"port":"http","host":"-"})", "http", "-"},
      {"escapes", R"({"p\u006Frt":"\u0038\"0","host":"caf\u00e9\\"})", "8\"0", "caf\xC3\xA9\\"},
      {"nested keys ignored", R"({"x":{"port":"9","host":"9"},"y":[{"port":"8"}],"port":"1"})", "1",
       ""},
      {"other keys ignored",
       R"({"a":5,"b":true,"c":null,"d":[1,"x",{}],"e":{"f":1.5e3},"porting":7,"port":"1"})", "1",
       ""},
      {"near misses ignored", R"({" port":1,"port ":[],"hosts":{},"h\u00f6st":2})", "", ""},
      {"deep ignored value", R"({"port":"1","x":)" + nested(999) + "}", "1", ""},
      // What Notepad before 2019 and Windows PowerShell's Set-Content -Encoding UTF8 write.
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF{\"port\":\"1\"}", "1", ""},
      {"UTF-8 byte-order mark and null", "\xEF\xBB\xBFnull", "", ""},
  };
  expectDecodes(cases);
}

TEST(DecodeConfig, MetricsAreOnOnlyWhenTheFileSaysOn) {
  // A "metrics" of any other form loads the file as it did before the key had a meaning.
  const struct {
    // Here a value of the wrong kind is no error, unlike for port and host: true, 1 and an object
    // load and mean off. The value's case does not matter, so "On" is on. The last key decides
    // here too: "on" followed by an empty array ends as off.
    std::string text;
    bool on;
  } cases[] = {
      {R"({"metrics":"on"})", true},
      {R"({"METRICS":"On","port":"1"})", true},
      {R"({"metrics":"off"})", false},
      {R"({"metrics":""})", false},
      {R"({"metrics":null})", false},
      {R"({"metrics":"yes"})", false},
      {R"({"metrics":true,"port":"1"})", false},
      {R"({"metrics":1})", false},
      {R"({"metrics":{"on":1}})", false},
      {R"({"metrics":"on","metrics":[]})", false},
      {R"({"port":"1"})", false},
  };
  // The JSON text itself labels a failure, as these rows have no name. The ASSERT guards the
  // dereference in the line after it.
  for (const auto& c : cases) {
    const auto config = decodeConfig(c.text);
    ASSERT_TRUE(config) << c.text << ": " << config.error().text();
    EXPECT_EQ(metricsOn(*config), c.on) << c.text;
  }
}

TEST(DecodeConfig, AcceptsLoneSurrogatesAndHugeExponents) {
  // Valid JSON that a strict reader refuses: such a file must not send the agent back to its
  // defaults. A lone surrogate reads as U+FFFD.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<DecodeCase> cases = {
      {"lone high surrogate, ignored key", R"({"x":"\ud800","host":"127.0.0.1"})", "", "127.0.0.1"},
      {"lone low surrogate, ignored key", R"({"x":"\uDC00","port":"1"})", "1", ""},
      {"lone surrogate in a key", R"({"\udbff":1,"\ud800x":2,"host":"h"})", "", "h"},
      {"lone surrogate in an ignored array", R"({"x":["a\ud800b"],"port":"1"})", "1", ""},
      {"huge exponent, ignored key", R"({"x":1e99999999999,"host":"127.0.0.1"})", "", "127.0.0.1"},
      {"huge exponents of every form",
       R"({"x":[1E+99999999999,-2.5e-99999999999,0e00000000000099999999999,1e2147483648],)"
       R"("port":"1"})",
       "1", ""},
      {"lone surrogates in the fields", R"({"host":"a\ud800b","port":"\udfff"})", fffd,
       "a" + fffd + "b"},
      {"high then another high", R"({"host":"\ud800\ud83d\ude00"})", "", fffd + "\xF0\x9F\x98\x80"},
      {"high then a plain escape", R"({"host":"\uD800\u0041"})", "", fffd + "A"},
      {"low then high", R"({"host":"\udc00\ud800"})", "", fffd + fffd},
      {"at the end of the text", R"({"host":"\ud800"})", "", fffd},
      {"pairs stay pairs", R"({"host":"\ud83d\ude00\uD83D\uDE00"})", "",
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
      {"escaped backslash before u", R"({"host":"\\ud800"})", "", "\\ud800"},
      {"look-alikes in strings", R"({"host":"1e99999999999"})", "", "1e99999999999"},
  };
  expectDecodes(cases);
}

TEST(DecodeConfig, LongEscapedTextArrivesWhole) {
  // Escaped text reaches the decoder in pieces of a few KiB.
  std::string escaped;
  std::string plain;
  // Each round adds four characters of JSON that decode to three, so the escaped text is 12000
  // bytes and the plain one 9000. That is well beyond one piece of a few KiB, so the text has to
  // be joined again correctly.
  for (int i = 0; i < 3000; ++i) {
    escaped += "ab\\n";
    plain += "ab\n";
  }
  // The long text is used twice: first as a key that matches no field and must be passed over,
  // then as the host. The short port after it shows that reading resumes at the right place.
  const std::string content =
      R"({")" + escaped + R"(":"x","host":")" + escaped + R"(","port":"1"})";
  const Result<Config> config = decodeConfig(content);
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->Host, plain);
  EXPECT_EQ(config->Port, "1");
}

// error is the whole message, position included, and is compared for equality. A change of wording
// or of the way columns are counted therefore has to be made in these rows as well.
struct FailureCase {
  std::string name;
  std::string content;
  std::string error;
};

TEST(DecodeConfig, RejectsWithUsefulText) {
  // Columns start at 1 and count characters, not bytes: in {"é": x} the x is at column 7, though
  // it is the eighth byte. Text that ends early is reported one past its last character, so "[1,"
  // gives column 4. The object itself counts as a level: with 999 arrays inside it the text
  // decodes, and with 1000 the last bracket, at column 5 + 1000 = 1005, is refused. The UTF-16
  // rows pass a length because a plain literal would end at its first zero byte.
  const std::vector<FailureCase> cases = {
      {"empty", "", "no JSON value: the file is empty"},
      {"only white space", " \r\n\t", "no JSON value: the file is empty"},
      // What Windows PowerShell 5.1 writes with > or Out-File, and UTF-16 without its mark.
      {"UTF-16 LE with its mark", std::string("\xFF\xFE{\0}\0", 6),
       "the file is UTF-16 text: save it as UTF-8"},
      {"UTF-16 BE with its mark", std::string("\xFE\xFF\0{\0}", 6),
       "the file is UTF-16 text: save it as UTF-8"},
      {"UTF-16 LE", std::string("{\0}\0", 4), "the file is UTF-16 text: save it as UTF-8"},
      {"UTF-8 mark then UTF-16", std::string("\xEF\xBB\xBF{\0}\0", 7),
       "the file is UTF-16 text: save it as UTF-8"},
      // After a UTF-8 byte-order mark, positions count from the first character after it.
      {"error after a byte-order mark", "\xEF\xBB\xBF{x}", "syntax error at line 1, column 2"},
      {"only a byte-order mark", "\xEF\xBB\xBF", "no JSON value: the file is empty"},
      {"trailing text", R"({"port":"1"} x)",
       "extra data after the JSON value at line 1, column 14"},
      {"second value", "{\"port\":\"1\"}\n{}",
       "extra data after the JSON value at line 2, column 1"},
      {"trailing comment", "{} // note", "extra data after the JSON value at line 1, column 4"},
      {"bad token", R"({"port": x})", "syntax error at line 1, column 10"},
      {"bad token later line", "{\n  \"port\": \"1\",\n  oops\n}",
       "syntax error at line 3, column 3"},
      {"column counts characters", "{\"\xC3\xA9\": x}", "syntax error at line 1, column 7"},
      {"comment", R"({/* c */"port":"1"})", "syntax error at line 1, column 2"},
      {"trailing comma", R"({"port":"1",})", "syntax error at line 1, column 13"},
      {"invalid UTF-8", "{\"host\":\"\xFF\"}", "syntax error at line 1, column 10"},
      {"cut short", "[1,", "unexpected end of the JSON text at line 1, column 4"},
      {"unterminated string", R"({"port":"80)",
       "unexpected end of the JSON text at line 1, column 12"},
      {"too deep", R"({"x":)" + nested(1000) + "}",
       "values nested deeper than 1000 levels at line 1, column 1005"},
      {"port number", R"({"port":8080})", "\"port\" must be a string, found a number"},
      {"host boolean", R"({"host":false})", "\"host\" must be a string, found a boolean"},
      {"array value", R"({"port":["1"]})", "\"port\" must be a string, found an array"},
      {"object value, key as written", R"({"HoSt":{}})",
       "\"HoSt\" must be a string, found an object"},
      {"later bad value", R"({"port":"1","PORT":5})", "\"PORT\" must be a string, found a number"},
      {"first kind error reported", R"({"port":1,"host":[]})",
       "\"port\" must be a string, found a number"},
      {"top-level array", R"([{"port":"1"}])", "expected a JSON object, found an array"},
      {"top-level string", R"("8080")", "expected a JSON object, found a string"},
      {"top-level number", "8080", "expected a JSON object, found a number"},
      {"top-level boolean", "true", "expected a JSON object, found a boolean"},
      // The whole document's syntax is checked before the kinds of its values count.
      {"syntax before kind", R"({"port":5,"x":})", "syntax error at line 1, column 15"},
      {"extra data before kind", R"({"port":5} 1)",
       "extra data after the JSON value at line 1, column 12"},
      // What is read through, not refused, still fails where it should.
      {"huge exponent as a field", R"({"port":1e99999999999})",
       "\"port\" must be a string, found a number"},
      {"error after a lone surrogate", R"({"x":"\ud800", "port": x})",
       "syntax error at line 1, column 24"},
      {"error after a huge exponent", R"({"x":1e99999999999 x})",
       "syntax error at line 1, column 20"},
      {"bad escape after a high surrogate", R"({"x":"\ud800\u12G4"})",
       "expected hex digit at line 1, column 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Config> config = decodeConfig(c.content);
    // The streamed text is evaluated only when the assertion fails, which is when a value exists,
    // so reading the fields there is valid. The same assertion guards the call to error() below.
    ASSERT_FALSE(config.has_value()) << "Port=" << config->Port << " Host=" << config->Host;
    EXPECT_EQ(config.error().text(), c.error);
  }
}

TEST(ConfigCandidates, InOrderAndCleaned) {
  // Deliberately untidy: a doubled separator, a "." and a "..". The folder part with config.json
  // added cleans up to /opt/agent/config.json, which is the value of beside.
  const fs::path executable = fs::path("/opt//agent/./bin/../brellan-agent.exe");
  const std::string beside = sep + "opt" + sep + "agent" + sep + "config.json";
  const std::string shared = sep + "pd" + sep + "brellan-agent" + sep + "config.json";
  const std::string sharedUtf8 =
      sep + "D\xC3\xA9j\xC3\xA0 \xE6\x97\xA5" + sep + "brellan-agent" + sep + "config.json";

  struct Case {
    std::string name;
    std::optional<fs::path> executable;
    std::optional<std::string> programData;
    std::vector<std::string> expected;
  };
  // The order is the order of preference: beside the executable, then the working directory, then
  // the shared folder under ProgramData. An unknown executable or an unset ProgramData drops its
  // own entry and leaves the others in order. An empty ProgramData counts as unset, so it does not
  // turn into a path of its own.
  const std::vector<Case> cases = {
      {"all three", executable, "/pd", {beside, "config.json", shared}},
      {"ProgramData with trailing separator", executable, "/pd/", {beside, "config.json", shared}},
      {"ProgramData unset", executable, std::nullopt, {beside, "config.json"}},
      {"ProgramData empty", executable, "", {beside, "config.json"}},
      {"executable unknown", std::nullopt, "/pd", {"config.json", shared}},
      {"neither", std::nullopt, std::nullopt, {"config.json"}},
      {"ProgramData in UTF-8",
       std::nullopt,
       "/D\xC3\xA9j\xC3\xA0 \xE6\x97\xA5",
       {"config.json", sharedUtf8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // Compared as UTF-8 strings, not as paths, so that separators and non-ASCII names are checked
    // exactly as they would be printed.
    for (const auto& p : configCandidatesFor(c.executable, c.programData)) {
      got.push_back(pathToUtf8(p));
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ConfigCandidates, UseThisProcess) {
  const std::optional<fs::path> executable = platform::executablePath();
  ASSERT_TRUE(executable.has_value());
  // Cleaned in the same way as the candidates are, or a "." in the path the system reports would
  // make equal places compare as different.
  const fs::path beside = (executable->parent_path() / "config.json").lexically_normal();

  std::vector<fs::path> without;
  {
    // The variable is shared by the whole process, so the braces end this override before the next
    // one begins. The list is stored outside them in order to outlive it.
    const scopedEnvironmentVariable programData("ProgramData", std::nullopt);
    without = configCandidates();
  }
  std::vector<fs::path> with;
  {
    const scopedEnvironmentVariable programData("ProgramData", "/pd");
    with = configCandidates();
  }

  EXPECT_EQ(without, (std::vector<fs::path>{beside, "config.json"}));
  // An ASSERT, because the next line reads the third element, which exists only if ProgramData was
  // taken into account.
  ASSERT_EQ(with.size(), 3u);
  EXPECT_EQ(pathToUtf8(with[2]), sep + "pd" + sep + "brellan-agent" + sep + "config.json");
}

TEST(LoadConfig, FillsDefaultsAndNamesTheFile) {
  struct Case {
    std::string name;
    std::string content;
    std::string port;
    std::string host;
  };
  // A default replaces only an empty field: "" becomes 9632, while " " is kept as given. The
  // top-level null leaves both fields empty and so yields both defaults, yet it still counts as a
  // loaded file.
  const std::vector<Case> cases = {
      {"both given", R"({"port":"1234","host":"127.0.0.1"})", "1234", "127.0.0.1"},
      {"port only", R"({"port":"8080"})", "8080", "0.0.0.0"},
      {"empty port", R"({"port":"","host":"::1"})", "9632", "::1"},
      {"null", "null", "9632", "0.0.0.0"},
      {"spaces kept", R"({"port":" ","host":"  "})", " ", "  "},
  };
  const TempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row writes the same path, so the file loaded holds that row's content alone and the
    // expected message differs in nothing but the folder.
    const fs::path file = folder.write("config.json", c.content);
    const auto [config, messages] = loadLogged({file});
    EXPECT_EQ(config.Port, c.port);
    EXPECT_EQ(config.Host, c.host);
    EXPECT_EQ(messages, std::vector<std::string>{"loaded config from " + pathToUtf8(file)});
  }
}

TEST(LoadConfig, LogsABadFileThenUsesTheNextGoodOne) {
  const TempFolder folder;
  const fs::path bad = folder.write("bin/config.json", "{\"port\": 8080}");
  const fs::path good = folder.write("work/config.json", "{\"port\": \"8080\"}");
  const fs::path later = folder.write("data/config.json", "{\"port\": \"1\"}");

  // The first file that decodes ends the search. Port 8080 instead of 1, and the absence of a line
  // about the third file, show that it was not used. Nothing is carried over from the bad file
  // either: the host is the default.
  const auto [config, messages] = loadLogged({bad, good, later});
  EXPECT_EQ(config.Port, "8080");
  EXPECT_EQ(config.Host, "0.0.0.0");
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "config " + pathToUtf8(bad) + ": \"port\" must be a string, found a number",
                "loaded config from " + pathToUtf8(good),
            }));
}

// A file that does not decode is skipped and the agent goes on: a warning. Which file was used,
// or that none was, is information, whatever the path's words.
TEST(LoadConfig, LevelsOfItsLines) {
  const TempFolder folder;
  const fs::path bad = folder.write("bad/config.json", "{");
  // The folder's name sounds like an error on purpose: a level derived from the words of the
  // message would rate this line too high.
  const fs::path good = folder.write("server failed/config.json", "{}");
  const logCapture log;
  loadConfigFrom({bad, good});
  // With no candidates this adds one line, the fallback to defaults. Both loads share one capture,
  // so the three levels appear in the order warning, information, information.
  loadConfigFrom({});
  const std::vector<std::string> messages = log.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(messages[0].starts_with("config " + pathToUtf8(bad) + ": ")) << messages[0];
  EXPECT_EQ(log.levels(), (std::vector<logLevel>{logLevel::warning, logLevel::information,
                                                 logLevel::information}));
}

TEST(LoadConfig, SkipsUnreadableCandidatesSilently) {
  const TempFolder folder;
  const fs::path absent = folder.path() / "absent" / "config.json";
  const fs::path directory = folder.path() / "dir" / "config.json";
  // A folder that bears the file's name: it exists but cannot be read as a file. Like the absent
  // path it gives no message, whereas a file that can be read but not decoded gives one.
  fs::create_directories(directory);
  const fs::path good = folder.write("good/config.json", R"({"host":"10.0.0.1"})");

  const auto [config, messages] = loadLogged({absent, directory, good});
  EXPECT_EQ(config.Port, "9632");
  EXPECT_EQ(config.Host, "10.0.0.1");
  EXPECT_EQ(messages, std::vector<std::string>{"loaded config from " + pathToUtf8(good)});
}

TEST(LoadConfig, FallsBackToDefaultsWhenNothingYields) {
  const TempFolder folder;
  const fs::path directory = folder.path() / "dir" / "config.json";
  fs::create_directories(directory);
  // An empty file can be read, so it is reported as a decoding error and not passed over like the
  // absent file and the folder.
  const fs::path bad = folder.write("bad/config.json", "");
  const fs::path alsoBad = folder.write("bad2/config.json", "[]");
  const std::string fallback = "config not found, using defaults 0.0.0.0:9632";

  const auto [config, messages] =
      loadLogged({folder.path() / "absent.json", directory, bad, bad, alsoBad});
  EXPECT_EQ(config.Port, "9632");
  EXPECT_EQ(config.Host, "0.0.0.0");
  const std::string badLine = "config " + pathToUtf8(bad) + ": no JSON value: the file is empty";
  // Five candidates give three error lines, as the absent file and the folder stay silent, and
  // then the fallback line comes last.
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                badLine,
                badLine,  // a repeated candidate is tried, and logged, again
                "config " + pathToUtf8(alsoBad) + ": expected a JSON object, found an array",
                fallback,
            }));

  // An empty list is valid input: it gives the same defaults and the same fallback line, with
  // nothing before it.
  const auto [none, noneMessages] = loadLogged({});
  EXPECT_EQ(none.Port, "9632");
  EXPECT_EQ(none.Host, "0.0.0.0");
  EXPECT_EQ(noneMessages, std::vector<std::string>{fallback});
}

TEST(LoadConfig, LogsNonAsciiFoldersAsUtf8) {
  const TempFolder folder;
  const std::string name = "D\xC3\xA9j\xC3\xA0 \xE6\x97\xA5\xE6\x9C\xAC";
  const fs::path bad = folder.write(fromUtf8(name) / "a" / "config.json", "{");
  const fs::path good = folder.write(fromUtf8(name) / "b" / "config.json", R"({"port":"1"})");
  // Built from the UTF-8 bytes of the name, so the test fails if the log converts the path to
  // another encoding on the way. The lone "{" in the bad file is one character long, hence the
  // reported column 2.
  const std::string base = pathToUtf8(folder.path()) + sep + name + sep;

  const auto [config, messages] = loadLogged({bad, good});
  EXPECT_EQ(config.Port, "1");
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "config " + base + "a" + sep +
                              "config.json: unexpected end of the JSON text at line 1, column 2",
                          "loaded config from " + base + "b" + sep + "config.json",
                      }));
}

TEST(LoadConfig, ReadsProgramDataWhenNothingCloserExists) {
  const fs::path beside = platform::executablePath()->parent_path() / "config.json";
  // These two places come before ProgramData in the search, so a file in either could decide the
  // result. The test cannot control them and skips itself instead.
  if (fs::exists(beside) || fs::exists("config.json")) {
    GTEST_SKIP() << "a config.json next to the test or in the working directory would win";
  }
  const TempFolder folder;
  const fs::path file =
      folder.write(fs::path("brellan-agent") / "config.json", R"({"port":"7000"})");
  // Has to stay alive until loadConfig returns, since the variable is read during that call. This
  // test runs the whole path, from the real environment through the candidates to the loaded file,
  // where the others pass the candidates in.
  const scopedEnvironmentVariable programData("ProgramData", pathToUtf8(folder.path()));
  const logCapture log;
  const Config config = loadConfig();

  EXPECT_EQ(config.Port, "7000");
  EXPECT_EQ(config.Host, "0.0.0.0");
  EXPECT_EQ(log.messages(), std::vector<std::string>{"loaded config from " + pathToUtf8(file)});
  EXPECT_TRUE(log.wellFormed());
}

}  // namespace
