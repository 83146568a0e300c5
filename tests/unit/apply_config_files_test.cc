/*
 * Checks how configuration documents are written, tested with xray and put into use by a reload,
 * by looking at the resulting files, modes and exact error texts. Each test works in its own
 * temporary directory. The TestConfigTest fixture also narrows PATH to a directory of small shell
 * scripts, which record what they were called with and answer as the test wants. Directory
 * listings after a call show whether temporary files were left behind.
 */
#include "apply/config_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/files.h"
#include "platform/text.h"
#include "support/temp_dir.h"

namespace tovrask {
namespace {

// These tests run the real programs (stand-ins on PATH) on real files.
RealSystem sys;

namespace fs = std::filesystem;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string at once, because setenv may invalidate the pointer
    // getenv returned. An unset variable leaves `old_` empty and is unset again at the end.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The chmod gives the script its execute bits whatever the umask is. A failed ASSERT returns from
// this helper only, and the calling test goes on.
void writeScript(const std::string& path, const std::string& body) {
  ASSERT_TRUE(writeFile(path, "#!/bin/sh\n" + body, 0755));
  ::chmod(path.c_str(), 0755);
}

// Sorted because directory order is unspecified. Names starting with a dot are listed too, so a
// leftover ".run.json." temporary file would show up.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const Json kDoc = Json::parse(R"({"zeta": 1, "alpha": {"b": [1, "x<y&z>"], "a": null}})");
const char* kDocText =
    "{\n"
    "  \"alpha\": {\n"
    "    \"a\": null,\n"
    "    \"b\": [\n"
    "      1,\n"
    "      \"x\\u003cy\\u0026z\\u003e\"\n"
    "    ]\n"
    "  },\n"
    "  \"zeta\": 1\n"
    "}";

TEST(WriteJSON, WritesSortedIndentedFileAtomically) {
  TempDir tmp;
  // Neither "a" nor "b" exists yet, so the write has to create both directories.
  std::string path = tmp.path() + "/a/b/run.json";
  ASSERT_TRUE(writeJSON(sys, path, kDoc));
  EXPECT_EQ(*readFile(path), kDocText);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((tmp.path() + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(entries(tmp.path() + "/a/b"), std::vector<std::string>{"run.json"});

  // Replacing keeps nothing of the old content.
  ASSERT_TRUE(writeJSON(sys, path, Json::object()));
  // The second document is much shorter than the first, so any remains of the old text would show
  // after "{}".
  EXPECT_EQ(*readFile(path), "{}");
}

TEST(WriteJSON, StreamsWhatJsonDumpWrites) {
  // Strings longer than the write buffer, escapes across its boundaries,
  // multi-byte characters and invalid UTF-8 (replaced, not fatal).
  std::string big(70000, 'a');
  // 6553 leaves 1 when divided by 3, so the character changes at each step: "<" at 0, ">" at 6553,
  // "&" at 13106, and so on for 11 places.
  for (size_t i = 0; i < big.size(); i += 6553) big[i] = "<>&"[i % 3];
  Json doc = {{"big", big},
              {"list", {big, "\xd0\x9c\xd0\xb8\xd1\x80 & <tag>", "bad \xff byte"}},
              {"n", -12},
              {"x", 1.5},
              {"empty", Json::object()},
              {"none", Json::array()}};
  TempDir tmp;
  std::string path = tmp.path() + "/doc.json";
  ASSERT_TRUE(writeJSON(sys, path, doc));
  // jsonDump is the reference here, so both ways of writing must agree byte for byte, including on
  // the replaced invalid byte.
  std::string want = jsonDump(doc, JsonStyle::Indented);
  EXPECT_EQ(*readFile(path), want);

  std::string out = tmp.path() + "/stdout";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // The last argument is text to write after the document, here the newline expected below.
  EXPECT_EQ(jsonWriteFd(fd, doc, JsonStyle::Indented, "\n"), 0);
  ::close(fd);
  EXPECT_EQ(*readFile(out), want + "\n");
}

TEST(WriteJSON, FailureLeavesTheTargetAlone) {
  TempDir tmp;
  std::string path = tmp.path() + "/run.json";
  // A directory in the way makes the final rename fail: what it holds stays,
  // and the temporary file goes.
  fs::create_directory(path);
  ASSERT_TRUE(writeFile(path + "/old", "old"));
  auto st = writeJSON(sys, path, kDoc);
  ASSERT_FALSE(st);
  // The message is compared from both ends because the part of the temporary name between them is
  // left open.
  EXPECT_TRUE(st.error().message.starts_with("rename " + tmp.path() + "/.run.json.")) << st.error().message;
  EXPECT_TRUE(st.error().message.ends_with(".tmp " + path + ": is a directory")) << st.error().message;
  EXPECT_EQ(*readFile(path + "/old"), "old");
  // The one entry left is the "run.json" directory itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

  // A regular file where the parent directory should be makes the write fail earlier, at mkdir.
  ASSERT_TRUE(writeFile(tmp.path() + "/plain", "x"));
  st = writeJSON(sys, tmp.path() + "/plain/run.json", kDoc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "mkdir " + tmp.path() + "/plain: not a directory");
}

TEST(TestConfigDir, FollowsTMPDIR) {
  struct Case {
    const char* tmpdir;
    const char* want;
  };
  // Unset and empty both fall back to "/tmp"; other values are normalized, so "/var//tmp/./x/.."
  // loses the double slash, the "." and the "x/.." pair.
  const Case cases[] = {
      {nullptr, "/tmp"},
      {"", "/tmp"},
      {"/var/tmp/", "/var/tmp"},
      {"/var//tmp/./x/..", "/var/tmp"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TMPDIR", c.tmpdir);
    EXPECT_EQ(testConfigDir(), c.want) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

// A fake xray on PATH: records its arguments and the document it was given,
// then answers with the status and output the test asks for.
class TestConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.path() + "/bin";
    fs::create_directory(bin_);
    // PATH holds only `bin_`, so programs installed on the host are not found by name. The scripts
    // therefore call cp by its full path.
    path_.emplace("PATH", bin_.c_str());
  }
  void fakeXray(int rc, const std::string& output) {
    // "$3" is the document's path, after "-test" and "-c". `output` becomes the format string of
    // the shell's printf, so "\\n" in a test prints a newline, and a quote or percent sign would
    // not come out as itself.
    writeScript(bin_ + "/xray", "printf '%s\\n' \"$@\" > " + tmp_.path() +
                                    "/args\n"
                                    "/bin/cp \"$3\" " +
                                    tmp_.path() +
                                    "/seen.json\n"
                                    "printf '" +
                                    output +
                                    "'\n"
                                    "exit " +
                                    std::to_string(rc) + "\n");
  }
  TempDir tmp_;
  std::string bin_;
  // Declared last and so destroyed first: PATH is restored before the temporary directory goes.
  std::optional<ScopedEnv> path_;
};

TEST_F(TestConfigTest, AcceptedDocumentLeavesNoCopy) {
  fakeXray(0, "Configuration OK.\\n");
  // This directory does not exist yet, and its trailing slash must not appear in the path given to
  // xray.
  std::string tmpdir = tmp_.path() + "/made/by/test/";
  ScopedEnv env("TMPDIR", tmpdir.c_str());
  ASSERT_TRUE(TestConfig(sys, kDoc));
  auto args = split(*readFile(tmp_.path() + "/args"), "\n");
  // Three arguments, plus the empty piece after the final newline.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-test");
  EXPECT_EQ(args[1], "-c");
  std::string dir = tmp_.path() + "/made/by/test";
  EXPECT_TRUE(args[2].starts_with(dir + "/tovrask-test-")) << args[2];
  EXPECT_TRUE(args[2].ends_with(".json")) << args[2];
  // The copy is what writeJSON writes for the same document.
  EXPECT_EQ(*readFile(tmp_.path() + "/seen.json"), kDocText);
  EXPECT_TRUE(entries(dir).empty());
}

TEST_F(TestConfigTest, RejectedDocumentCarriesXrayOutput) {
  fakeXray(23, "Failed to start: bad\\nsecond line\\n");
  ScopedEnv env("TMPDIR", tmp_.path().c_str());
  auto st = TestConfig(sys, kDoc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "xray -test failed: exit status 23\nFailed to start: bad\nsecond line\n");
  // Only the script's records and "bin" remain, so the tested copy is removed after a rejection
  // too.
  EXPECT_EQ(entries(tmp_.path()), (std::vector<std::string>{"args", "bin", "seen.json"}));
}

TEST_F(TestConfigTest, MissingXray) {
  ScopedEnv env("TMPDIR", tmp_.path().c_str());
  auto st = TestConfig(sys, kDoc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "xray -test failed: exec: \"xray\": executable file not found in $PATH\n");
  EXPECT_EQ(entries(tmp_.path()), std::vector<std::string>{"bin"});
}

TEST_F(TestConfigTest, ReloadThroughService) {
  writeScript(bin_ + "/service", "printf '%s\\n' \"$@\" > " + tmp_.path() + "/svc\n");
  ASSERT_TRUE(reloadXray(sys));
  EXPECT_EQ(*readFile(tmp_.path() + "/svc"), "xray\nreload\n");

  // The same script now fails, and its output must follow the exit status in the message.
  writeScript(bin_ + "/service", "echo 'xray: not running'; exit 3\n");
  auto st = reloadXray(sys);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "service xray reload: exit status 3\nxray: not running\n");
}

TEST_F(TestConfigTest, ReloadWithoutServiceUsesInitScript) {
  // The init script is called by absolute path, which the narrowed PATH does not hide; on a host
  // that has it, the test would run the real one.
  if (fileExists("/etc/init.d/xray")) GTEST_SKIP() << "this host has /etc/init.d/xray";
  auto st = reloadXray(sys);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "init reload: exec: \"/etc/init.d/xray\": executable file not found in $PATH\n");
}

}  // namespace
}  // namespace tovrask
