/*
 * Runs Load on small TOML files and environment variables and compares the resulting fields,
 * accessor values and error texts. The fixture clears the variables of the key table before a test
 * and gives it a temporary directory, so a result depends on what the test itself writes and sets.
 * Further tests use the key table directly: its paths and variables must be unique, a made-up row
 * runs through the decoder and the environment pass, and the tables of the README must agree with
 * the rows in both directions. The process environment is shared by all of them, so tests must not
 * run side by side within one process.
 */
#include "internal/config/config.h"

#include "internal/config/keys.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace quarn::config {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Isolates a test from the caller's environment and from other tests' files. It relies on Keys()
// for the names to clear, so a variable that Load reads outside that table is not covered and must
// be unset by the test that sets it.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every variable Load reads is cleared, and put back afterwards.
    for (const Key& key : Keys()) {
      // A key without a variable can be set from the file alone, so there is nothing to save or
      // clear.
      if (key.env.empty()) continue;
      // The view need not end in a zero byte, which getenv and unsetenv require, hence the copy.
      const std::string name(key.env);
      // The value is copied into the map before the variable is unset, because the pointer from
      // getenv may not survive a change of the environment. A variable set to empty text is saved
      // too, since getenv returns null for unset ones only.
      if (const char* v = std::getenv(name.c_str())) saved_[name] = v;
      ::unsetenv(name.c_str());
    }
    // mkdtemp needs a writable template that ends in six X characters and overwrites them in
    // place, so tmpl holds the real directory name after the call.
    std::string tmpl = ::testing::TempDir() + "quarn-config-XXXXXX";
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without its
    // directory.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }

  // Undoes SetUp in two passes: first drop whatever the test set, then restore what the caller
  // had.
  void TearDown() override {
    // This pass must come before the restoring one, or it would delete the values just put back.
    for (const Key& key : Keys()) {
      if (!key.env.empty()) ::unsetenv(std::string(key.env).c_str());
    }
    // Variables that were unset at the start have no entry in saved_ and therefore stay unset.
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    // With an error code, a directory that can't be removed neither throws nor fails the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Stores the text in a new file and returns its path. The counter gives config0.toml,
  // config1.toml and so on, so a second file in the same test does not overwrite the first.
  std::string Write(const std::string& toml) {
    const std::string path = dir_ + "/config" + std::to_string(files_++) + ".toml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Load opens it.
    std::ofstream(path) << toml;
    return path;
  }

  // Write creates only names of the form configN.toml, so this path stays absent and Load skips
  // the file layer.
  std::string Missing() const { return dir_ + "/absent.toml"; }

  // The last argument makes setenv replace an existing value, so a test may set the same variable
  // repeatedly.
  static void Env(const char* name, const char* value) { ::setenv(name, value, 1); }

  // Set by SetUp once the directory exists and removed with its contents by TearDown.
  std::string dir_;
  int files_ = 0;
  // Caller's values by variable name, filled by SetUp for those that were set.
  std::map<std::string, std::string> saved_;
};

// Written out instead of built from kDefaultLocalPorted, so a change to that constant, its order
// included, fails a test.
const Strings kDefaultEngines = {"wikipedia", "arxiv",  "crossref", "braveapi", "qwant",  "duckduckgo",
                                 "github",    "reddit", "bing",     "google",   "youtube"};

// With neither file nor variables, the first layer alone must pass validation and yield the
// documented values.
TEST_F(ConfigTest, DefaultsWithoutFileOrEnvironment) {
  auto cfg = Load(Missing());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Server.Port, 8080);
  EXPECT_EQ(cfg->HTTPTimeout(), 10s);
  EXPECT_EQ(cfg->Engines.LocalPorted, kDefaultEngines);
  EXPECT_EQ(cfg->LocalPortedCSV(),
            "wikipedia,arxiv,crossref,braveapi,qwant,duckduckgo,github,reddit,bing,google,youtube");
  EXPECT_EQ(cfg->Engines.Qwant.Category, "web-lite");
  EXPECT_EQ(cfg->Engines.Qwant.ResultsPerPage, 10);
  EXPECT_EQ(cfg->Cache.Address, "");
  EXPECT_EQ(cfg->CacheTTL(), 5min);
  EXPECT_TRUE(cfg->CORS.AllowedOrigins.empty());
  EXPECT_TRUE(cfg->CORS.AllowedMethods.empty());
  EXPECT_EQ(cfg->RateLimitWindow(), 1min);
  EXPECT_EQ(cfg->RateLimitCleanupInterval(), 5min);
  // The text of this window is empty by default, so the minute comes from the accessor's fallback;
  // the two burst windows below work the same way.
  EXPECT_EQ(cfg->GlobalRateLimitWindow(), 1min);
  EXPECT_EQ(cfg->BurstWindow(), 5s);
  EXPECT_EQ(cfg->SustainedWindow(), 1min);
  EXPECT_EQ(cfg->Endpoints.google, "https://www.google.com");
  EXPECT_EQ(cfg->Endpoints.WikipediaURL("de"), "https://de.wikipedia.org");
}

TEST_F(ConfigTest, FileOverDefaults) {
  const std::string path = Write(R"(
[server]
port = 9090
http_timeout = "3s"
base_url = "https://93.184.216.34/search"
source_url = "https://8.8.8.8/src"

[upstream]
url = "http://127.0.0.1:8888"

[engines]
local_ported = ["google", "bing"]

[engines.brave]
api_key = "bk"
access_token = "bt"

[engines.qwant]
category = "web"
results_per_page = 20

[engines.youtube]
api_key = "yk"

[cache]
address = "127.0.0.1:6379"
password = "pw"
db = 2
default_ttl = "1h"

[cors]
allowed_origins = ["https://a.example"]
allowed_methods = ["GET"]
allowed_headers = ["X-A"]
exposed_headers = ["X-B"]
max_age = 600

[rate_limit]
requests = 30
window = "30s"
cleanup_interval = "10m"
trusted_proxies = ["10.0.0.0/8"]

[global_rate_limit]
requests = 1000
window = "2m"

[burst_rate_limit]
burst = 5
burst_window = "3s"
sustained = 50
sustained_window = "4m"

[endpoints]
google = "http://127.0.0.1:1234/"
wikipedia = "http://127.0.0.1:1234/wiki-{lang}"
unknown_service = "ftp://ignored"

[some_table_nobody_reads]
x = 1
)");
  auto cfg = Load(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  const Config& c = *cfg;
  EXPECT_EQ(c.Server.Port, 9090);
  EXPECT_EQ(c.HTTPTimeout(), 3s);
  EXPECT_EQ(c.Server.BaseURL, "https://93.184.216.34/search");
  EXPECT_EQ(c.Server.SourceURL, "https://8.8.8.8/src");
  EXPECT_EQ(c.Upstream.URL, "http://127.0.0.1:8888");
  // A list in the file replaces the default list; it is not appended to the eleven default names.
  EXPECT_EQ(c.Engines.LocalPorted, (Strings{"google", "bing"}));
  EXPECT_EQ(c.Engines.Brave.APIKey, "bk");
  EXPECT_EQ(c.Engines.Brave.AccessToken, "bt");
  EXPECT_EQ(c.Engines.Qwant.Category, "web");
  EXPECT_EQ(c.Engines.Qwant.ResultsPerPage, 20);
  EXPECT_EQ(c.Engines.YouTube.APIKey, "yk");
  EXPECT_EQ(c.Cache.Address, "127.0.0.1:6379");
  EXPECT_EQ(c.Cache.Password, "pw");
  EXPECT_EQ(c.Cache.DB, 2);
  EXPECT_EQ(c.CacheTTL(), 1h);
  EXPECT_EQ(c.CORS.AllowedOrigins, Strings{"https://a.example"});
  EXPECT_EQ(c.CORS.AllowedMethods, Strings{"GET"});
  EXPECT_EQ(c.CORS.AllowedHeaders, Strings{"X-A"});
  EXPECT_EQ(c.CORS.ExposedHeaders, Strings{"X-B"});
  EXPECT_EQ(c.CORS.MaxAge, 600);
  EXPECT_EQ(c.RateLimit.Requests, 30);
  EXPECT_EQ(c.RateLimitWindow(), 30s);
  EXPECT_EQ(c.RateLimitCleanupInterval(), 10min);
  EXPECT_EQ(c.RateLimit.TrustedProxies, Strings{"10.0.0.0/8"});
  EXPECT_EQ(c.GlobalRateLimit.Requests, 1000);
  EXPECT_EQ(c.GlobalRateLimitWindow(), 2min);
  EXPECT_EQ(c.BurstRateLimit.Burst, 5);
  EXPECT_EQ(c.BurstWindow(), 3s);
  EXPECT_EQ(c.BurstRateLimit.Sustained, 50);
  EXPECT_EQ(c.SustainedWindow(), 4min);
  // One trailing slash is dropped; keys not set keep their defaults.
  EXPECT_EQ(c.Endpoints.google, "http://127.0.0.1:1234");
  // Replacing the placeholder also works inside a path prefix, not just in the host name.
  EXPECT_EQ(c.Endpoints.WikipediaURL("en"), "http://127.0.0.1:1234/wiki-en");
  EXPECT_EQ(c.Endpoints.bing, "https://www.bing.com");
}

// Letter case matters only when two spellings compete: [Server] with Port is accepted on its own,
// but an exact spelling beats another one wherever it stands in the file.
TEST_F(ConfigTest, KeysMatchInAnyLetterCaseExactNameFirst) {
  auto cfg =
      Load(Write("[Server]\nPort = 9001\n[CACHE]\nDB = 4\n[cache]\nAddress = \"x:1\"\n"
                 "[rate_limit]\nREQUESTS = 7\nrequests = 8\n"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Server.Port, 9001);
  // The exactly named table wins over its other-case twin.
  EXPECT_EQ(cfg->Cache.Address, "x:1");
  // The other-case table is dropped as a whole and not merged key by key, so its DB = 4 is lost
  // and the default 0 remains.
  EXPECT_EQ(cfg->Cache.DB, 0);
  // The same rule holds for keys within a table: requests = 8 wins over REQUESTS = 7.
  EXPECT_EQ(cfg->RateLimit.Requests, 8);
}

// An empty array is a value of its own and turns off the default engines; leaving the key out
// would keep them.
TEST_F(ConfigTest, EmptyArrayEmptiesTheList) {
  auto cfg = Load(Write("[engines]\nlocal_ported = []\n"));
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->Engines.LocalPorted.empty());
  EXPECT_EQ(cfg->LocalPortedCSV(), "");
}

// Pairs of a broken file and a piece of text that must occur in the error. Wrong types must name
// the full key, the first two also the line; the last two are syntax errors, where no key is known
// and the line is what locates them.
TEST_F(ConfigTest, DecodeErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"[server]\nport = \"8080\"\n", "line 2: server.port: "},
      {"[server]\nport = 80.5\n", "line 2: server.port: "},
      {"[engines.qwant]\nresults_per_page = \"10\"\n", "engines.qwant.results_per_page"},
      {"[engines.qwant]\ncategory = 5\n", "engines.qwant.category"},
      {"[engines]\nlocal_ported = \"google\"\n", "engines.local_ported"},
      {"[cors]\nallowed_origins = [\"a\", 1]\n", "cors.allowed_origins"},
      {"server = 5\n", "server"},
      {"[endpoints]\ngoogle = true\n", "endpoints.google"},
      {"[ui]\nprogressive = \"yes\"\n", "ui.progressive"},
      {"[server\nport = 1\n", "line 1"},
      {"port = = 1\n", "line 1"},
  };
  // Every message must carry the path of its own file, so each case writes a new one and checks
  // the prefix before the detail.
  for (const auto& [toml, detail] : cases) {
    const std::string path = Write(toml);
    auto cfg = Load(path);
    ASSERT_FALSE(cfg) << toml;
    const std::string& msg = cfg.error().message();
    EXPECT_TRUE(msg.starts_with("parse config " + path + ": ")) << msg;
    EXPECT_NE(msg.find(detail), std::string::npos) << msg;
  }
  // A path the file system knows but that can't be read as a file.
  auto dir = Load(dir_);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message().starts_with("parse config " + dir_ + ": ")) << dir.error().message();
}

// Keys come from two sources and end up in one list, the file's entries before those of API_KEYS.
TEST_F(ConfigTest, SharedLimitsAndAPIKeys) {
  auto plain = Load(Missing());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->RateLimit.Shared);
  EXPECT_FALSE(plain->API.RequireKey);
  EXPECT_TRUE(plain->API.Keys.empty());

  const std::string path = Write(R"(
[rate_limit]
shared = true

[api]
require_key = true

[[api.keys]]
name = "agent"
key = "k-agent"
requests = 600
window = "10m"

[[api.keys]]
name = "script"
key = "k-script"
)");
  // Blanks around names and keys are trimmed and the empty entry after the last comma is skipped,
  // so this text gives two keys: bot with k:with:colons, and cron with k-cron.
  Env("API_KEYS", " bot : k:with:colons , cron:k-cron,");
  auto cfg = Load(path);
  ::unsetenv("API_KEYS");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE(cfg->RateLimit.Shared);
  EXPECT_TRUE(cfg->API.RequireKey);
  // The count is asserted fatally because the lines below index up to k[3].
  ASSERT_EQ(cfg->API.Keys.size(), 4u);
  const auto& k = cfg->API.Keys;
  EXPECT_EQ(k[0].Name, "agent");
  EXPECT_EQ(k[0].Key, "k-agent");
  EXPECT_EQ(k[0].Requests, 600);
  EXPECT_EQ(k[0].WindowDuration(), 10min);
  // The second entry sets neither requests nor window; zero in both tells the caller to use the
  // per-client limiter's figures.
  EXPECT_EQ(k[1].Requests, 0);
  EXPECT_EQ(k[1].WindowDuration(), 0s);  // the per-client window applies
  EXPECT_EQ(k[2].Name, "bot");
  EXPECT_EQ(k[2].Key, "k:with:colons");  // split at the first colon
  EXPECT_EQ(k[3].Name, "cron");

  // The file sets both switches to true, so false here proves that the environment is applied
  // after it, in either spelling.
  Env("RATE_LIMIT_SHARED", "false");
  Env("API_REQUIRE_KEY", "0");
  auto env = Load(path);
  ASSERT_TRUE(env);
  EXPECT_FALSE(env->RateLimit.Shared);
  EXPECT_FALSE(env->API.RequireKey);
}

// Error texts may end up in logs, so a faulty entry is reported by the variable's name and its
// contents are left out.
TEST_F(ConfigTest, BadAPIKeysStopStartUpWithoutShowingTheKey) {
  // The cases are a name without a colon, an empty name, an empty key, and a blank pair between
  // two good entries. The last one shows that a single bad entry fails the whole load.
  for (const char* value : {"agent", ":secret-1", "agent:", "a:secret-2,  : ,b:c"}) {
    Env("API_KEYS", value);
    auto cfg = Load(Missing());
    ::unsetenv("API_KEYS");
    ASSERT_FALSE(cfg) << value;
    const auto& msg = cfg.error().message();
    EXPECT_TRUE(msg.starts_with("invalid configuration: API_KEYS: ")) << msg;
    // This covers the key of the faulty entry in ":secret-1" and also the key of a good neighbour
    // in "a:secret-2".
    EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
  }
  // The first three files decode and then fail validation, with the entry's index or the repeated
  // name in the message. The other three hold values of the wrong TOML type, for which only the
  // part after the path is given.
  const std::pair<std::string, std::string> files[] = {
      {"[[api.keys]]\nname = \"a\"\n", "invalid configuration: api.keys[0]: needs a name and a key"},
      {"[[api.keys]]\nkey = \"k\"\n", "invalid configuration: api.keys[0]: needs a name and a key"},
      {"[[api.keys]]\nname = \"a\"\nkey = \"k1\"\n[[api.keys]]\nname = \"a\"\nkey = \"k2\"\n",
       "invalid configuration: api.keys: the name \"a\" is given twice"},
      {"[api]\nkeys = \"a:b\"\n", "api.keys: incompatible types"},
      {"[[api.keys]]\nname = \"a\"\nkey = \"k\"\nrequests = \"5\"\n", "api.keys[0].requests: incompatible types"},
      {"[rate_limit]\nshared = \"yes\"\n", "rate_limit.shared: incompatible types"},
  };
  for (const auto& [toml, want] : files) {
    auto cfg = Load(Write(toml));
    ASSERT_FALSE(cfg) << toml;
    // A substring search is used because the decoding errors begin with a path that differs from
    // run to run.
    EXPECT_NE(cfg.error().message().find(want), std::string::npos) << cfg.error().message();
  }
}

// An integer variable is read as a leading number, and a text without a usable one leaves the
// value of the earlier layer in place instead of failing the load.
TEST_F(ConfigTest, IntegerEnvironmentValues) {
  struct Case {
    const char* value;
    std::int64_t want;  // file has port 9000
  };
  // Leading spaces and tabs are skipped, a newline is not. A sign must be followed directly by a
  // digit, and reading stops at the first other character, so "-12x" gives -12 while "- 5" gives
  // no number. The 64-bit limits themselves are accepted; one above the maximum is ignored, not
  // clamped.
  const Case cases[] = {
      {"8081abc", 8081},
      {"abc", 9000},
      {"", 9000},
      {" \t42", 42},
      {"+7", 7},
      {"-12x", -12},
      {"\n5", 9000},
      {"- 5", 9000},
      {"99999999999999999999", 9000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 9000},
  };
  // 9000 differs from the built-in 8080, so a kept file value can't be mistaken for a fall back to
  // the default.
  const std::string path = Write("[server]\nport = 9000\n");
  for (const auto& c : cases) {
    Env("PORT", c.value);
    auto cfg = Load(path);
    ASSERT_TRUE(cfg) << c.value;
    EXPECT_EQ(cfg->Server.Port, c.want) << "PORT=" << c.value;
  }
  ::unsetenv("PORT");
  Env("VALKEY_DB", "3");
  Env("RATE_LIMIT_REQUESTS", "60 per minute");
  Env("GLOBAL_RATE_LIMIT_REQUESTS", "100");
  Env("BURST_RATE_LIMIT_BURST", "4");
  Env("BURST_RATE_LIMIT_SUSTAINED", "40");
  auto cfg = Load(Missing());
  ASSERT_TRUE(cfg);
  // With PORT unset again and no file, the port is the built-in one, not a value left from the
  // loop.
  EXPECT_EQ(cfg->Server.Port, 8080);
  EXPECT_EQ(cfg->Cache.DB, 3);
  // From "60 per minute" the leading 60 is taken and the words are ignored.
  EXPECT_EQ(cfg->RateLimit.Requests, 60);
  EXPECT_EQ(cfg->GlobalRateLimit.Requests, 100);
  EXPECT_EQ(cfg->BurstRateLimit.Burst, 4);
  EXPECT_EQ(cfg->BurstRateLimit.Sustained, 40);
}

// Runs one switch through all three layers, including texts that are no boolean.
TEST_F(ConfigTest, BooleanSettingFromFileAndEnvironment) {
  auto none = Load(Missing());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->UI.Progressive);
  struct Case {
    const char* file;  // the [ui] table, or nothing
    const char* env;   // UI_PROGRESSIVE, or unset
    bool want;
  };
  // The words are accepted in any letter case, as are 1 and 0. "maybe" and the empty text count as
  // not given, so the file's value stays, or the default false where the file has none.
  const Case cases[] = {
      {"progressive = true", nullptr, true},
      {"progressive = false", nullptr, false},
      {"", "true", true},
      {"", "TRUE", true},
      {"", "1", true},
      {"progressive = true", "false", false},
      {"progressive = true", "0", false},
      {"progressive = true", "maybe", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    // A null pointer means unset and "" means set but empty. The unset branch is needed because
    // the variable of the previous case would otherwise carry over.
    if (c.env) {
      Env("UI_PROGRESSIVE", c.env);
    } else {
      ::unsetenv("UI_PROGRESSIVE");
    }
    auto cfg = Load(Write(std::string("[ui]\n") + c.file + "\n"));
    ASSERT_TRUE(cfg) << c.file;
    EXPECT_EQ(cfg->UI.Progressive, c.want) << c.file << " / " << (c.env ? c.env : "unset");
  }
}

// Texts from the environment are stored without trimming, unlike list entries; endpoint addresses
// still lose one trailing slash.
TEST_F(ConfigTest, TextEnvironmentValuesReplaceVerbatim) {
  Env("HTTP_TIMEOUT", " 5s");  // kept as is; the accessor falls back
  Env("UPSTREAM_SEARXNG_URL", "http://127.0.0.1:9999");
  Env("BRAVE_API_KEY", "k1");
  Env("BRAVE_ACCESS_TOKEN", "t1");
  Env("YOUTUBE_API_KEY", "y1");
  Env("VALKEY_ADDRESS", "cache:6379");
  Env("VALKEY_PASSWORD", "secret");
  Env("VALKEY_CACHE_TTL", "90s");
  Env("RATE_LIMIT_WINDOW", "20s");
  Env("RATE_LIMIT_CLEANUP_INTERVAL", "2m");
  Env("GLOBAL_RATE_LIMIT_WINDOW", "3m");
  Env("BURST_RATE_LIMIT_BURST_WINDOW", "2s");
  Env("BURST_RATE_LIMIT_SUSTAINED_WINDOW", "6m");
  Env("QUARN_ENDPOINT_GOOGLE", "http://127.0.0.1:5555/");
  Env("BASE_URL", "https://8.8.4.4");
  auto cfg = Load(Write("[server]\nhttp_timeout = \"4s\"\nbase_url = \"https://8.8.8.8\"\n"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Server.HTTPTimeout, " 5s");
  // The accessor sees only the final text. " 5s" has already replaced the file's "4s", so the
  // result is the fixed fallback of 10s and not the file's value.
  EXPECT_EQ(cfg->HTTPTimeout(), 10s);
  EXPECT_EQ(cfg->Upstream.URL, "http://127.0.0.1:9999");
  EXPECT_EQ(cfg->Engines.Brave.APIKey, "k1");
  EXPECT_EQ(cfg->Engines.Brave.AccessToken, "t1");
  EXPECT_EQ(cfg->Engines.YouTube.APIKey, "y1");
  EXPECT_EQ(cfg->Cache.Address, "cache:6379");
  EXPECT_EQ(cfg->Cache.Password, "secret");
  EXPECT_EQ(cfg->CacheTTL(), 90s);
  EXPECT_EQ(cfg->RateLimitWindow(), 20s);
  EXPECT_EQ(cfg->RateLimitCleanupInterval(), 2min);
  EXPECT_EQ(cfg->GlobalRateLimitWindow(), 3min);
  EXPECT_EQ(cfg->BurstWindow(), 2s);
  EXPECT_EQ(cfg->SustainedWindow(), 6min);
  EXPECT_EQ(cfg->Endpoints.google, "http://127.0.0.1:5555");
  EXPECT_EQ(cfg->Server.BaseURL, "https://8.8.4.4");
}

// Lists are split at commas, entries are trimmed and empty ones dropped. What a list with no
// entries left means depends on the key.
TEST_F(ConfigTest, ListEnvironmentValues) {
  const std::string path = Write("[cors]\nallowed_origins = [\"https://a.example\"]\n");
  Env("LOCAL_PORTED_ENGINES", " , ,, ");
  Env("CORS_ALLOWED_ORIGINS", " , ,, ");
  auto blank = Load(path);
  ASSERT_TRUE(blank);
  // A blank engine list counts as not given and keeps the earlier value, whereas the blank origin
  // list below replaces the file's entry with an empty list.
  EXPECT_EQ(blank->Engines.LocalPorted, kDefaultEngines);
  EXPECT_TRUE(blank->CORS.AllowedOrigins.empty());

  Env("LOCAL_PORTED_ENGINES", " google , bing,, google ");
  Env("CORS_ALLOWED_ORIGINS", "https://b.example, https://c.example");
  auto set = Load(path);
  ASSERT_TRUE(set);
  // Order and repeats are kept: the second google stays in the list and in the joined text.
  EXPECT_EQ(set->Engines.LocalPorted, (Strings{"google", "bing", "google"}));
  EXPECT_EQ(set->LocalPortedCSV(), "google,bing,google");
  EXPECT_EQ(set->CORS.AllowedOrigins, (Strings{"https://b.example", "https://c.example"}));
}

// Works on a bare Config without Load, since the conversion happens in the accessors. An empty
// optional stands for a text that must give the fallback.
TEST_F(ConfigTest, DurationAccessorsFallBack) {
  const std::pair<std::string, std::optional<std::chrono::nanoseconds>> cases[] = {
      {"", std::nullopt},     {"0", std::nullopt}, {"0s", std::nullopt}, {"-1s", std::nullopt},
      {"soon", std::nullopt}, {"1.5s", 1500ms},    {"1h30m", 90min},
  };
  for (const auto& [text, want] : cases) {
    Config c;
    // One text goes into all seven fields at once, so each accessor is checked with its own
    // fallback: "0s" gives 10s for the HTTP timeout but 5 minutes for the cache.
    c.Server.HTTPTimeout = c.Cache.DefaultTTL = c.RateLimit.Window = c.RateLimit.CleanupInterval =
        c.GlobalRateLimit.Window = c.BurstRateLimit.BurstWindow = c.BurstRateLimit.SustainedWindow = text;
    EXPECT_EQ(c.HTTPTimeout(), want.value_or(10s)) << text;
    EXPECT_EQ(c.CacheTTL(), want.value_or(5min)) << text;
    EXPECT_EQ(c.RateLimitWindow(), want.value_or(1min)) << text;
    EXPECT_EQ(c.RateLimitCleanupInterval(), want.value_or(5min)) << text;
    EXPECT_EQ(c.GlobalRateLimitWindow(), want.value_or(1min)) << text;
    EXPECT_EQ(c.BurstWindow(), want.value_or(5s)) << text;
    EXPECT_EQ(c.SustainedWindow(), want.value_or(1min)) << text;
  }
}

// Covers the deadline, engine suspension, metrics and proxy lists, first by default, then from the
// file, then from the environment.
TEST_F(ConfigTest, HealthSettings) {
  // Off and neutral by default.
  auto defaults = Load(Missing());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->SearchDeadline(), std::nullopt);
  EXPECT_FALSE(defaults->Engines.SuspendBlocked);
  EXPECT_EQ(defaults->SuspendTime(), 60s);
  EXPECT_EQ(defaults->MaxSuspendTime(), 1h);
  EXPECT_FALSE(defaults->Metrics.Enabled);
  EXPECT_EQ(defaults->Metrics.Token, "");
  EXPECT_TRUE(defaults->ProxiesFor("google").empty());

  // max_suspend_time is deliberately shorter than suspend_time, to show that the accessor raises
  // the maximum to 30s.
  auto cfg = Load(Write(R"([search]
deadline = "4s"
[engines]
suspend_blocked = true
suspend_time = "30s"
max_suspend_time = "10s"
[engines.google]
proxies = ["socks5h://127.0.0.1:9050"]
[engines.bing]
proxies = []
[outgoing]
proxies = ["http://127.0.0.1:3128", "http://127.0.0.1:3129"]
[metrics]
enabled = true
token = "t0k"
)"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->SearchDeadline(), 4s);
  EXPECT_TRUE(cfg->Engines.SuspendBlocked);
  EXPECT_EQ(cfg->SuspendTime(), 30s);
  EXPECT_EQ(cfg->MaxSuspendTime(), 30s);  // never below the first suspension
  EXPECT_TRUE(cfg->Metrics.Enabled);
  EXPECT_EQ(cfg->Metrics.Token, "t0k");
  EXPECT_EQ(cfg->ProxiesFor("google"), Strings{"socks5h://127.0.0.1:9050"});
  EXPECT_EQ(cfg->ProxiesFor("bing"), Strings{});  // its own empty list: direct
  // arxiv has no list of its own and gets the shared one in file order. Contrast bing, whose
  // configured empty list is not the same as none.
  EXPECT_EQ(cfg->ProxiesFor("arxiv"), (Strings{"http://127.0.0.1:3128", "http://127.0.0.1:3129"}));

  // The environment wins; a boolean that is none keeps the earlier value.
  Env("SEARCH_DEADLINE", "2500ms");
  Env("ENGINES_SUSPEND_BLOCKED", "0");
  Env("OUTGOING_PROXIES", " socks5://127.0.0.1:1080 , ");
  Env("METRICS_ENABLED", "maybe");
  Env("METRICS_TOKEN", "env-token");
  // This file has no [engines.google] table, so google now takes the shared list from
  // OUTGOING_PROXIES, with the blank entry after the comma dropped.
  auto env = Load(Write("[metrics]\nenabled = true\n[engines]\nsuspend_blocked = true\n"));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->SearchDeadline(), 2500ms);
  EXPECT_FALSE(env->Engines.SuspendBlocked);
  EXPECT_TRUE(env->Metrics.Enabled);
  EXPECT_EQ(env->Metrics.Token, "env-token");
  EXPECT_EQ(env->ProxiesFor("google"), Strings{"socks5://127.0.0.1:1080"});

  // Unreadable or non-positive deadlines mean none, as for the other durations.
  for (const char* text : {"soon", "0s", "-1s"}) {
    Config c;
    c.Search.Deadline = text;
    EXPECT_EQ(c.SearchDeadline(), std::nullopt) << text;
  }
  // Wrong TOML types fail the load with the key named.
  for (const char* toml :
       {"[metrics]\nenabled = \"yes\"\n", "[engines.google]\nproxies = \"x\"\n", "[outgoing]\nproxies = [1]\n"}) {
    auto bad = Load(Write(toml));
    EXPECT_FALSE(bad) << toml;
  }
}

// Compares complete messages, so the wording, the key prefix and the order of the checks are all
// fixed by these cases.
TEST_F(ConfigTest, Validation) {
  // base_url must not point to a private address; upstream.url and the endpoints are checked for
  // scheme and host but may be local. The scheme is what stands before the first colon, which is
  // why "localhost:8888" is reported as having the scheme "localhost". The files with two faults
  // show the order: server.base_url, then upstream.url, then the endpoints.
  const std::pair<std::string, std::string> cases[] = {
      {"[server]\nbase_url = \"http://127.0.0.1:8080\"\n",
       "invalid configuration: server.base_url: URL points to a private or reserved address: 127.0.0.1:8080"},
      {"[server]\nbase_url = \"http://localhost/\"\n",
       "invalid configuration: server.base_url: URL points to a private or reserved address: localhost"},
      {"[server]\nsource_url = \"ftp://8.8.8.8/\"\n",
       "invalid configuration: server.source_url: URL must use http or https, got \"ftp\""},
      {"[upstream]\nurl = \"localhost:8888\"\n",
       "invalid configuration: upstream.url: URL must use http or https, got \"localhost\""},
      // The first failing check wins.
      {"[server]\nbase_url = \"http:///x\"\n[upstream]\nurl = \"ftp://x\"\n",
       "invalid configuration: server.base_url: URL must have a host"},
      {"[upstream]\nurl = \"ftp://x\"\n[endpoints]\ngoogle = \"ftp://y\"\n",
       "invalid configuration: upstream.url: URL must use http or https, got \"ftp\""},
      {"[endpoints]\ngoogle = \"ftp://127.0.0.1\"\n",
       "invalid configuration: endpoints.google: URL must use http or https, got \"ftp\""},
      {"[endpoints]\nreddit = \"\"\n", "invalid configuration: endpoints.reddit: URL must use http or https, got \"\""},
      {"[cache]\nsentinels = [\"127.0.0.1:26379\"]\n",
       "invalid configuration: cache.master_name: required when cache.sentinels is set"},
  };
  for (const auto& [toml, want] : cases) {
    auto cfg = Load(Write(toml));
    ASSERT_FALSE(cfg) << toml;
    EXPECT_EQ(cfg.error().message(), want);
  }
  // Private and local upstream addresses are allowed.
  auto ok = Load(Write("[upstream]\nurl = \"http://localhost:8888/\"\n"));
  EXPECT_TRUE(ok) << ok.error().message();
  // An environment value is validated like a file value.
  Env("BASE_URL", "http://[::1]:8080/");
  auto env = Load(Missing());
  // No file is involved here, so the refusal can only come from the variable, and validation must
  // run after the environment is applied.
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().message(),
            "invalid configuration: server.base_url: URL points to a private or reserved address: [::1]:8080");
}

// ---- the key table ---------------------------------------------------------

TEST_F(ConfigTest, PrivacyAndSearchSettings) {
  auto defaults = Load(Missing());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->Privacy.Favicons, "proxy");
  EXPECT_FALSE(defaults->Privacy.ProxyImages);
  EXPECT_FALSE(defaults->Privacy.ProxyAllowLoopback);
  EXPECT_FALSE(defaults->Search.FoldDuplicates);
  EXPECT_EQ(defaults->Server.SecretKey, "");

  // Every value differs from its default, so a row bound to the wrong field would be noticed.
  const std::string path = Write(
      "[server]\nsecret_key = \"from file\"\n[privacy]\nfavicons = \"direct\"\nproxy_images = true\n"
      "proxy_allow_loopback = true\n[search]\nfold_duplicates = true\n");
  auto file = Load(path);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->Server.SecretKey, "from file");
  EXPECT_EQ(file->Privacy.Favicons, "direct");
  EXPECT_TRUE(file->Privacy.ProxyImages);
  EXPECT_TRUE(file->Privacy.ProxyAllowLoopback);
  EXPECT_TRUE(file->Search.FoldDuplicates);

  // Both variables switch off what the file switched on; the settings without a variable here keep
  // the file's values.
  Env("PROXY_IMAGES", "false");
  Env("SEARCH_FOLD_DUPLICATES", "0");
  Env("SECRET_KEY", "from env");
  auto env = Load(path);
  ASSERT_TRUE(env);
  EXPECT_FALSE(env->Privacy.ProxyImages);
  EXPECT_FALSE(env->Search.FoldDuplicates);
  EXPECT_EQ(env->Server.SecretKey, "from env");

  // The mode must match exactly. "Proxy" is refused although boolean texts ignore letter case, and
  // an empty text is an error rather than a request for the default.
  for (const char* mode : {"google", "", "Proxy"}) {
    auto bad = Load(Write(std::string("[privacy]\nfavicons = \"") + mode + "\"\n"));
    ASSERT_FALSE(bad) << mode;
    EXPECT_EQ(bad.error().message(), std::string("invalid configuration: privacy.favicons: must be \"proxy\", "
                                                 "\"direct\" or \"off\", got \"") +
                                         mode + "\"");
  }
}

// A repeated path or variable would let one input drive two settings; insert reports a repeat
// through the second member of its result.
TEST(KeyTable, PathsAndVariablesAreUnique) {
  std::set<std::string_view> paths, envs;
  for (const Key& key : Keys()) {
    EXPECT_TRUE(paths.insert(key.path).second) << key.path;
    // Several keys may lack a variable, so empty names are left out of the uniqueness check.
    if (!key.env.empty()) {
      EXPECT_TRUE(envs.insert(key.env).second) << key.env;
    }
    // The README test builds its lookup names as table, dot, key, which works only for paths with
    // a table part.
    EXPECT_NE(key.path.find('.'), std::string_view::npos) << key.path << " is not under a table";
  }
}

// A row the service does not have, to show the boolean kind end to end.
bool testFlag = false;
// Config has no field for this row, so the accessor ignores its argument and hands out the global
// flag. Tests that use the row must set the flag themselves first.
const Key kFlagRow[] = {Bool("extra.flag", "QUARN_TEST_FLAG", [](Config&) -> bool& { return testFlag; })};

// Calls the decoder and the environment pass with a one-row table, so the boolean rules are tested
// apart from the real settings.
TEST(KeyTable, BooleanKind) {
  Config cfg;
  testFlag = false;
  ASSERT_TRUE(decodeTOML("[Extra]\nflag = true\n", "t.toml", kFlagRow, cfg));
  EXPECT_TRUE(testFlag);
  // In TOML the integer 1 is a type error, while the text "1" in a variable counts as true,
  // because a variable has no type of its own.
  auto wrong = decodeTOML("[extra]\nflag = 1\n", "t.toml", kFlagRow, cfg);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "line 2: extra.flag: incompatible types: TOML value has type integer; the setting needs a boolean");

  // Unlike integers, booleans get no trimming: " false" is no boolean and leaves the flag at true.
  const std::pair<const char*, bool> cases[] = {
      {"false", false}, {"TRUE", true}, {"0", false}, {"1", true}, {"yes", true}, {" false", true}, {"", true},
  };
  // Starting from true makes an ignored text visible, since it must leave true behind while
  // "false" and "0" change it.
  testFlag = true;
  for (const auto& [value, want] : cases) {
    ::setenv("QUARN_TEST_FLAG", value, 1);
    applyEnvOverrides(cfg, kFlagRow);
    EXPECT_EQ(testFlag, want) << "QUARN_TEST_FLAG=" << value;
    testFlag = true;  // texts that are no boolean keep this
  }
  ::unsetenv("QUARN_TEST_FLAG");
}

// The cells of the Markdown table rows that follow `heading`, header row
// and rule left out.
std::vector<std::vector<std::string>> TableAfter(const std::string& readme, const std::string& heading) {
  std::vector<std::vector<std::string>> rows;
  // The heading must occur in the text: otherwise find returns npos and substr throws
  // std::out_of_range.
  std::istringstream in(readme.substr(readme.find(heading)));
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    // Lines between the heading and the table are skipped; the first line after it that has no
    // leading bar ends the table, so later tables are not read.
    if (!line.starts_with("|")) {
      if (inTable) break;
      continue;
    }
    inTable = true;
    // The rule is recognised by a bar followed directly by three dashes; with a blank in between
    // it would be taken for a row.
    if (line.starts_with("|---")) continue;
    std::vector<std::string> cells;
    // The leading bar is cut off and getline yields nothing after the closing one, so "| a | b |"
    // gives exactly two cells.
    std::istringstream cellIn(line.substr(1));
    for (std::string cell; std::getline(cellIn, cell, '|');) {
      const auto b = cell.find_first_not_of(' '), e = cell.find_last_not_of(' ');
      // In a blank cell both searches return npos, which must be caught before the length is
      // computed.
      cells.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
    }
    rows.push_back(std::move(cells));
  }
  // The header was collected like any other row and is the first one.
  if (!rows.empty()) rows.erase(rows.begin());  // the header
  return rows;
}

// Returns the names set in backquotes, without the quotes and in order of appearance; a cell with
// none gives an empty list.
std::vector<std::string> Quoted(const std::string& cell) {
  std::vector<std::string> out;
  static const std::regex kName("`([^`]+)`");
  for (std::sregex_iterator it(cell.begin(), cell.end(), kName), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// The default of `key` as the README writes it.
std::string ShownDefault(const Key& key) {
  // A default-constructed Config holds the built-in defaults, so no file or variable influences
  // the result.
  Config c;
  return std::visit(
      [&](auto field) -> std::string {
        // The accessor takes a Config and returns a reference to the field; the type behind that
        // reference selects the way of writing below.
        const auto& v = field(c);
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Texts appear in double quotes, an empty one as the bare word empty, which sets it
          // apart from a text that reads "empty".
          return v.empty() ? "empty" : "\"" + v + "\"";
        } else {
          std::string joined;
          // Lists are written with a comma and a blank, unlike LocalPortedCSV, which puts no blank
          // in between.
          for (const std::string& name : v) joined += (joined.empty() ? "" : ", ") + name;
          return v.empty() ? "empty" : joined;
        }
      },
      key.field);
}

// Checks the README against the key table both ways: documented keys must exist with the same
// variable and default, and existing keys must be documented.
TEST(KeyTable, ReadmeConfigurationTableAgrees) {
  // The test run must set this variable to the source directory; without it the test fails instead
  // of being skipped.
  const char* root = std::getenv("QUARN_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  std::ifstream file(std::string(root) + "/README.md");
  // The extra parentheses keep this from being parsed as a function declaration. An unreadable
  // file gives an empty text, which the next check reports.
  const std::string readme((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_NE(readme.find("## Configuration"), std::string::npos);

  // The map stores pointers to the rows, so what Keys() returns must outlive this loop.
  std::map<std::string, const Key*> rows;
  for (const Key& key : Keys()) rows[std::string(key.path)] = &key;
  // Filled from both README tables and compared with all rows at the end.
  std::set<std::string> documented;

  for (const auto& cells : TableAfter(readme, "## Configuration")) {
    // The columns are table, keys, defaults and variables; a row may describe several keys of one
    // table.
    ASSERT_EQ(cells.size(), 4u) << cells[0];
    const auto tables = Quoted(cells[0]), keys = Quoted(cells[1]), envs = Quoted(cells[3]);
    ASSERT_EQ(tables.size(), 1u) << cells[0];
    // Variables are paired with keys by position, so a row names one for each key or none at all.
    ASSERT_TRUE(envs.empty() || envs.size() == keys.size()) << cells[1];
    // One default for all keys of the row, or one for each.
    std::vector<std::string> defaults;
    std::istringstream split(cells[2]);
    for (std::string d; std::getline(split, d, ',');) defaults.push_back(d.substr(d.find_first_not_of(' ')));
    // A list default contains commas itself, so a row with a single key takes the whole cell. If
    // the number of pieces does not match the keys, the cell is likewise one default shared by all
    // of them; two keys with two pieces get one each.
    if (keys.size() == 1 || defaults.size() != keys.size()) defaults.assign(keys.size(), cells[2]);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string path = tables[0] + "." + keys[i];
      documented.insert(path);
      auto it = rows.find(path);
      ASSERT_NE(it, rows.end()) << path << " is in the README but not in the key table";
      const Key& key = *it->second;
      EXPECT_EQ(envs.empty() ? "" : envs[i], key.env) << path;
      const std::string shown = ShownDefault(key);
      // An empty duration text is shown as the fallback of its accessor.
      const bool fallback = shown == "empty" && key.kind == Kind::kText && defaults[i].starts_with("\"");
      // Only the beginning must match, which leaves room for a remark after the default in the
      // README.
      EXPECT_TRUE(defaults[i].starts_with(shown) || fallback) << path << ": README says " << defaults[i];
    }
  }

  for (const auto& cells : TableAfter(readme, "### Endpoints")) {
    ASSERT_EQ(cells.size(), 3u) << cells[0];
    // The first column holds the key without its table; at throws if the cell has no name in
    // backquotes.
    const std::string path = "endpoints." + Quoted(cells[0]).at(0);
    documented.insert(path);
    auto it = rows.find(path);
    ASSERT_NE(it, rows.end()) << path << " is in the README but not in the key table";
    // The address stands bare in this table, so quotes are added to match ShownDefault, and the
    // comparison is exact.
    EXPECT_EQ("\"" + cells[1] + "\"", ShownDefault(*it->second)) << path;
  }

  // The reverse direction: a row added to the key table without a line in either README table
  // fails here.
  for (const auto& [path, key] : rows) EXPECT_TRUE(documented.contains(path)) << path << " is missing from the README";
}

}  // namespace
}  // namespace quarn::config
