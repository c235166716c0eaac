#include "internal/config/manager.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"

namespace talven::config {
namespace {

class ManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Manager> Open(const std::string& dir) {
    ManagerOptions o;
    o.clock = [] { return FromUnix(1700000000); };
    o.log = std::make_shared<logger::Logger>(logger::kInfo, sink);
    auto m = Manager::New(dir, o);
    EXPECT_TRUE(m.has_value());
    return std::move(*m);
  }
  std::unique_ptr<Manager> Open() { return Open(tmp.path()); }
  std::string ConfigPath() const { return tmp.Join("config.json"); }

  testutil::TempDir tmp;
  std::shared_ptr<testutil::LogCapture> sink = std::make_shared<testutil::LogCapture>();
};

TEST_F(ManagerTest, MissingFileGivesDefaultsAndTheFirstUpdateWritesThem) {
  auto m = Open();
  EXPECT_EQ(m->Get().Server.Port, 5000);
  EXPECT_FALSE(os::Exists(ConfigPath()));
  EXPECT_NE(sink->Text().find("failed to load config, using defaults"), std::string::npos);

  ASSERT_TRUE(m->Update([](Config& c) { c.Server.Port = 6000; }).has_value());
  auto info = os::Stat(ConfigPath());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->perm(), 0600u);
  std::string text = tmp.Read("config.json");
  EXPECT_TRUE(text.starts_with("{\n  \"server\": {\n    \"port\": 6000,"));
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\"deepseek\""), std::string::npos);

  auto reopened = Open();
  EXPECT_EQ(reopened->Get().Server.Port, 6000);
  EXPECT_EQ(reopened->Get().Models->size(), 1u);
}

TEST_F(ManagerTest, UndecodableFileIsMovedAsideBeforeDefaultsAreUsed) {
  const std::string original =
      R"({"server": {"port": "5000"}, "models": [{"name": "mine", "api_key": "sk-1"}]})";
  tmp.Write("config.json", original);
  auto m = Open();
  EXPECT_EQ(m->Get().Server.Port, 5000);  // the defaults, not half of the file
  EXPECT_EQ(m->Get().Models->at(0).name, "deepseek");
  EXPECT_FALSE(os::Exists(ConfigPath()));
  EXPECT_EQ(tmp.Read("config.json.broken-1700000000"), original);
  std::string log = sink->Text();
  EXPECT_NE(log.find("failed to load config, using defaults"), std::string::npos);
  EXPECT_NE(log.find("config.json.broken-1700000000"), std::string::npos);

  // A save writes a new file and never touches the moved copy; a second broken
  // file in the same second gets a name of its own.
  ASSERT_TRUE(m->Update([](Config& c) { c.Server.Port = 1; }).has_value());
  tmp.Write("config.json", "{not json");
  auto again = Open();
  EXPECT_EQ(tmp.Read("config.json.broken-1700000000"), original);
  EXPECT_EQ(tmp.Read("config.json.broken-1700000000-2"), "{not json");
}

TEST_F(ManagerTest, UnreadableFileIsKeptAndSavesAreRefused) {
  ASSERT_TRUE(os::MkdirAll(ConfigPath(), 0755).has_value());  // reading a folder fails
  auto m = Open();
  EXPECT_EQ(m->Get().Server.Port, 5000);
  auto st = m->Update([](Config& c) { c.Server.Port = 6000; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(m->Get().Server.Port, 6000);  // the change stays in memory
  EXPECT_TRUE(os::IsDir(ConfigPath()));
}

TEST_F(ManagerTest, FailedSaveKeepsTheChangeAndReportsIt) {
  tmp.Write("file", "x");
  auto m = Open(tmp.Join("file/data"));
  auto st = m->Update([](Config& c) { c.Market.BaseURL = "https://market.example"; });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("create config dir: ")) << st.error().message();
  EXPECT_EQ(m->Get().Market.BaseURL, "https://market.example");
}

TEST_F(ManagerTest, WiderModeIsReadAndNarrowedAtTheNextSave) {
  tmp.Write("config.json", R"({"server": {"port": 7000}})");
  ASSERT_TRUE(os::Chmod(ConfigPath(), 0644).has_value());
  auto m = Open();
  EXPECT_EQ(m->Get().Server.Port, 7000);
  ASSERT_TRUE(m->Update([](Config&) {}).has_value());
  EXPECT_EQ(os::Stat(ConfigPath())->perm(), 0600u);
  EXPECT_NE(tmp.Read("config.json").find("\"models\": null"), std::string::npos);
}

TEST_F(ManagerTest, CopiesHandedOutNeverChangeUnderTheirHolder) {
  auto m = Open();
  Config before = m->Get();
  auto providers_before = before.Models;
  ASSERT_TRUE(m->Update([](Config& c) {
                 auto list = c.Providers();
                 list[0].api_key = "sk-new";
                 c.Models = MakeSection(std::move(list));
                 c.Logging = MakeSection(LoggingConfig{"logs", 1, 1, false});
               }).has_value());
  EXPECT_EQ(before.Models->at(0).api_key, "");
  EXPECT_EQ(before.Logging, nullptr);
  EXPECT_EQ(m->Get().Models->at(0).api_key, "sk-new");
  EXPECT_EQ(m->Get().LoggingSettings().Dir, "logs");
}

TEST_F(ManagerTest, ConcurrentUpdatesAreSerialisedAndAllSaved) {
  auto m = Open();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10; ++k) {
        ASSERT_TRUE(m->Update([](Config& c) { c.Server.Port += 1; }).has_value());
        (void)m->Get();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m->Get().Server.Port, 5000 + 40);
  EXPECT_EQ(Open()->Get().Server.Port, 5000 + 40);
}

TEST_F(ManagerTest, ARefusedUpdateIsNeitherAppliedNorSaved) {
  auto m = Open();
  ASSERT_TRUE(m->Update([](Config& c) { c.Server.Port = 6000; }).has_value());
  const std::string before = tmp.Read("config.json");
  auto st = m->Update([](Config& c) -> Status {
    c.Server.Port = 7000;
    return Fail(Error::New("refused"));
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "refused");
  EXPECT_EQ(m->Get().Server.Port, 6000);
  EXPECT_EQ(tmp.Read("config.json"), before);

  ASSERT_TRUE(m->Update([](Config& c) -> Status {
                 c.Server.Port = 7000;
                 return OK();
               }).has_value());
  EXPECT_EQ(Open()->Get().Server.Port, 7000);
}

}  // namespace
}  // namespace talven::config
