/*
 * Drives the settings manager against real files in temporary folders. The usual path is to open a
 * manager, change settings through Update and compare what Get returns with what the file holds; a
 * second manager opened on the same folder shows that the file alone carries the change. Openings
 * that must fail and changes that must be refused are checked to leave the file as it was. Two
 * tests use threads to pin down the locking: no update is lost, and reads go on during a change.
 */
#include "internal/config/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"

namespace talven::config {
namespace {

// googletest builds a new fixture for each test, so no captured log carries over; within one test,
// every manager from Open writes to the same sink_.
class ManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Manager> Open(const std::string& dir) {
    ManagerOptions o;
    o.log = std::make_shared<logger::Logger>(logger::kInfo, sink_);
    auto m = Manager::New(dir, o);
    EXPECT_TRUE(m.has_value());
    return std::move(*m);
  }
  std::unique_ptr<Manager> Open() { return Open(tmp_.path()); }
  std::string ConfigPath() const { return tmp_.Join("config.json"); }

  testutil::TempDir tmp_;
  std::shared_ptr<testutil::LogCapture> sink_ = std::make_shared<testutil::LogCapture>();
};

TEST_F(ManagerTest, MissingFileGivesDefaultsAndTheFirstUpdateWritesThem) {
  auto m = Open();
  EXPECT_EQ(m->Get().server.port, 5000);
  EXPECT_FALSE(os::Exists(ConfigPath()));
  EXPECT_NE(sink_->Text().find("failed to load config, using defaults"), std::string::npos);

  ASSERT_TRUE(m->Update([](Config& c) { c.server.port = 6000; }).has_value());
  auto info = os::Stat(ConfigPath());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->perm(), 0600u);
  std::string text = tmp_.Read("config.json");
  EXPECT_TRUE(text.starts_with("{\n  \"server\": {\n    \"port\": 6000,"));
  EXPECT_NE(text.back(), '\n');
  // The update touched only the port, yet the file holds the whole document, so the reopened
  // manager below gets its one provider from the file and not from the defaults.
  EXPECT_NE(text.find("\"deepseek\""), std::string::npos);

  auto reopened = Open();
  EXPECT_EQ(reopened->Get().server.port, 6000);
  EXPECT_EQ(reopened->Get().models->size(), 1u);
}

// Only a missing file means the defaults. Anything else that is there and
// cannot be used fails the opening, names the file (and, for a syntax error,
// the line and column) and is left exactly as it was.
TEST_F(ManagerTest, AFileThatIsThereButUnusableFailsTheOpeningAndStaysAsItIs) {
  struct Case {
    std::string name, content;  // content "/" makes a folder, "->" a dangling link
    std::string want;           // how the error begins; "{f}" stands for the file
  };
  // This fragment is 33 bytes, so with two spaces before it the second line ends at column 35; the
  // text cut short there fails at 2:36, one past the last byte. The stray comma fails at the
  // closing brace, 3:1, and the second "Auth" at its opening quote, 3:3.
  const std::string devices = R"("auth": {"known_devices": ["ab"]})";
  for (const Case& c : std::vector<Case>{
           {"stray comma", "{\n  " + devices + ",\n}",
            "{f}:3:1: syntax error while parsing object key - unexpected '}'; "
            "expected string literal"},
           {"cut short", "{\n  " + devices, "{f}:2:36: syntax error"},
           {"value of the wrong type", R"({"server": {"port": "5000"}})",
            "{f}: server.port: want an integer, got string"},
           {"no usable device key", "{\n  " + devices + "\n}",
            "{f}: auth.known_devices[0]: \"ab\" is not a usable device key: "},
           {"null document", "null", "{f}: the document must be a JSON object"},
           {"auth written twice", "{\n  " + devices + ",\n  \"Auth\": {}\n}",
            "{f}:3:3: duplicate member \"Auth\" (keys match without regard to case: \"auth\" "
            "came first)"},
           {"folder", "/", "open {f}: not a regular file"},
           {"dangling link", "->", "open {f}: "},
       }) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    std::string file = dir.Join("config.json");
    if (c.content == "/") {
      ASSERT_TRUE(os::MkdirAll(file, 0755).has_value());
    } else if (c.content == "->") {
      // The link's target is never made, so reading reports a missing file; Load's Lstat still
      // sees the link itself and returns the error instead of the defaults.
      ASSERT_EQ(::symlink(dir.Join("gone").c_str(), file.c_str()), 0);
    } else {
      dir.Write("config.json", c.content);
    }
    auto m =
        Manager::New(dir.path(), {.log = std::make_shared<logger::Logger>(logger::kInfo, sink_)});
    ASSERT_FALSE(m.has_value());
    std::string want = c.want;
    // Every want text must hold {f}: without it find gives npos and replace throws.
    want.replace(want.find("{f}"), 3, file);
    EXPECT_TRUE(m.error().message().starts_with(want)) << m.error().message();
    auto entries = os::ReadDir(dir.path());
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(entries->size(), 1u) << "nothing is moved or written beside it";
    // The markers "/" and "->" are one and two bytes long and leave no text to compare; the
    // shortest real content, "null", has four and is compared.
    if (c.content.size() > 2) {
      EXPECT_EQ(dir.Read("config.json"), c.content);
    }
  }
  EXPECT_EQ(sink_->Text().find("using defaults"), std::string::npos);
}

// The manager is the file's only writer, and a file that does not decode
// stops the start: a change that would write one is refused whole.
TEST_F(ManagerTest, AChangeThatWouldNotLoadAgainIsRefused) {
  auto m = Open();
  ASSERT_TRUE(m->Update([](Config& c) { c.server.port = 6000; }).has_value());
  const std::string before = tmp_.Read("config.json");
  auto st = m->Update([](Config& c) {
    c.server.port = 7000;
    // The media section takes raw JSON here, so the compiler lets a string stand for the timeout;
    // the mistake shows only when Update parses the marshalled text again. The port changes in the
    // same call to show that the valid half is dropped too.
    c.media = MakeSection(json::Object{{"timeout_seconds", "soon"}});
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("media.timeout_seconds"), std::string::npos)
      << st.error().message();
  EXPECT_TRUE(Is(st.error(), ErrWouldNotLoad));
  EXPECT_EQ(m->Get().server.port, 6000);
  EXPECT_EQ(m->Get().media, nullptr);
  EXPECT_EQ(tmp_.Read("config.json"), before);

  // Nor one the next start would refuse.
  for (auto change : std::vector<std::function<void(Config&)>>{
           [](Config& c) { c.server.port = 70000; },
           [](Config& c) { c.auth.known_devices = {"abc"}; },
       }) {
    // The kinds are right here and the values are not: 70000 is above the highest TCP port, 65535,
    // and "abc" fails the device key rule.
    auto refused = m->Update(change);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(Is(refused.error(), ErrWouldNotLoad)) << refused.error().message();
  }
  EXPECT_EQ(m->Get().server.port, 6000);
  EXPECT_TRUE(m->Get().auth.known_devices.empty());
  EXPECT_EQ(tmp_.Read("config.json"), before);
}

TEST_F(ManagerTest, FailedSaveKeepsTheChangeAndReportsIt) {
  // The manager opens while the folder is merely missing, which gives the defaults; the plain file
  // put at that path afterwards is what makes Save fail.
  auto m = Open(tmp_.Join("data"));
  tmp_.Write("data", "a file where the folder should be");
  auto st = m->Update([](Config& c) { c.market.base_url = "https://market.example"; });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("create config dir: ")) << st.error().message();
  // UpdateChecked installs the new document before it calls Save, so a failed save does not undo
  // it.
  EXPECT_EQ(m->Get().market.base_url, "https://market.example");
}

TEST_F(ManagerTest, WiderModeIsReadAndNarrowedAtTheNextSave) {
  tmp_.Write("config.json", R"({"server": {"port": 7000}})");
  ASSERT_TRUE(os::Chmod(ConfigPath(), 0644).has_value());
  auto m = Open();
  EXPECT_EQ(m->Get().server.port, 7000);
  // Even an empty change rewrites the whole file, which is what narrows the mode.
  ASSERT_TRUE(m->Update([](Config&) {}).has_value());
  EXPECT_EQ(os::Stat(ConfigPath())->perm(), 0600u);
  // The file named no models, so they are written as null; the schema has to accept null there, or
  // Update would refuse its own text.
  EXPECT_NE(tmp_.Read("config.json").find("\"models\": null"), std::string::npos);
}

TEST_F(ManagerTest, CopiesHandedOutNeverChangeUnderTheirHolder) {
  auto m = Open();
  Config before = m->Get();
  auto providers_before = before.models;
  // Copies share their section records, so the change builds a new list and installs that; editing
  // the shared record would show "sk-new" in before as well.
  ASSERT_TRUE(m->Update([](Config& c) {
                 auto list = c.Providers();
                 list[0].api_key = "sk-new";
                 c.models = MakeSection(std::move(list));
                 c.logging = MakeSection(LoggingConfig{"logs", 1, 1, false});
               }).has_value());
  EXPECT_EQ(before.models->at(0).api_key, "");
  EXPECT_EQ(before.logging, nullptr);
  EXPECT_EQ(m->Get().models->at(0).api_key, "sk-new");
  EXPECT_EQ(m->Get().LoggingSettings().dir, "logs");
}

TEST_F(ManagerTest, ConcurrentUpdatesAreSerialisedAndAllSaved) {
  auto m = Open();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10; ++k) {
        ASSERT_TRUE(m->Update([](Config& c) { c.server.port += 1; }).has_value());
        (void)m->Get();
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 10 additions make 40. If two updates could start from the same copy, one
  // addition would be lost and the sum would fall short.
  EXPECT_EQ(m->Get().server.port, 5000 + 40);
  EXPECT_EQ(Open()->Get().server.port, 5000 + 40);
}

TEST_F(ManagerTest, ARefusedUpdateIsNeitherAppliedNorSaved) {
  auto m = Open();
  ASSERT_TRUE(m->Update([](Config& c) { c.server.port = 6000; }).has_value());
  const std::string before = tmp_.Read("config.json");
  // A lambda must return exactly Status to select the templated Update, the form that can refuse.
  auto st = m->Update([](Config& c) -> Status {
    c.server.port = 7000;
    return Fail(Error::New("refused"));
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "refused");
  EXPECT_EQ(m->Get().server.port, 6000);
  EXPECT_EQ(tmp_.Read("config.json"), before);

  ASSERT_TRUE(m->Update([](Config& c) -> Status {
                 c.server.port = 7000;
                 return OK();
               }).has_value());
  EXPECT_EQ(Open()->Get().server.port, 7000);
}

// Readers never wait for a change in progress (nor for its file write):
// the change works on a copy.
TEST_F(ManagerTest, ReadsGoOnWhileAChangeIsUnderWay) {
  auto m = Open();
  // entered tells the test that fn is running, and release holds it there, so the read below
  // happens while the writer has save_mu_.
  std::promise<void> entered, release;
  std::thread writer([&] {
    ASSERT_TRUE(m->Update([&](Config& c) {
                   entered.set_value();
                   release.get_future().wait();
                   c.server.port = 6100;
                 }).has_value());
  });
  entered.get_future().wait();
  auto read = std::async(std::launch::async, [&] { return m->Get().server.port; });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(read.get(), 5000);
  release.set_value();
  // Update returns only after the install and the save, so the join has to come before the last
  // check.
  writer.join();
  EXPECT_EQ(m->Get().server.port, 6100);
}

}  // namespace
}  // namespace talven::config
