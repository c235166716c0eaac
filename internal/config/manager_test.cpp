#include "internal/config/manager.h"

#include <sys/stat.h>

#include <future>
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
  EXPECT_NE(text.find("\"deepseek\""), std::string::npos);

  auto reopened = Open();
  EXPECT_EQ(reopened->Get().server.port, 6000);
  EXPECT_EQ(reopened->Get().models->size(), 1u);
}

TEST_F(ManagerTest, UndecodableFileIsMovedAsideBeforeDefaultsAreUsed) {
  const std::string original =
      R"({"server": {"port": "5000"}, "models": [{"name": "mine", "api_key": "sk-1"}]})";
  tmp_.Write("config.json", original);
  auto m = Open();
  EXPECT_EQ(m->Get().server.port, 5000);  // the defaults, not half of the file
  EXPECT_EQ(m->Get().models->at(0).name, "deepseek");
  EXPECT_FALSE(os::Exists(ConfigPath()));
  EXPECT_EQ(tmp_.Read("config.json.broken-1700000000"), original);
  std::string log = sink_->Text();
  EXPECT_NE(log.find("failed to load config, using defaults"), std::string::npos);
  EXPECT_NE(log.find("config.json.broken-1700000000"), std::string::npos);

  // A save writes a new file and never touches the moved copy; a second broken
  // file in the same second gets a name of its own.
  ASSERT_TRUE(m->Update([](Config& c) { c.server.port = 1; }).has_value());
  tmp_.Write("config.json", "{not json");
  auto again = Open();
  EXPECT_EQ(tmp_.Read("config.json.broken-1700000000"), original);
  EXPECT_EQ(tmp_.Read("config.json.broken-1700000000-2"), "{not json");
}

TEST_F(ManagerTest, UnreadableFileIsKeptAndSavesAreRefused) {
  ASSERT_TRUE(os::MkdirAll(ConfigPath(), 0755).has_value());  // reading a folder fails
  auto m = Open();
  EXPECT_EQ(m->Get().server.port, 5000);
  auto st = m->Update([](Config& c) { c.server.port = 6000; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(m->Get().server.port, 6000);  // the change stays in memory
  EXPECT_TRUE(os::IsDir(ConfigPath()));
}

TEST_F(ManagerTest, FailedSaveKeepsTheChangeAndReportsIt) {
  tmp_.Write("file", "x");
  auto m = Open(tmp_.Join("file/data"));
  auto st = m->Update([](Config& c) { c.market.base_url = "https://market.example"; });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("create config dir: ")) << st.error().message();
  EXPECT_EQ(m->Get().market.base_url, "https://market.example");
}

TEST_F(ManagerTest, WiderModeIsReadAndNarrowedAtTheNextSave) {
  tmp_.Write("config.json", R"({"server": {"port": 7000}})");
  ASSERT_TRUE(os::Chmod(ConfigPath(), 0644).has_value());
  auto m = Open();
  EXPECT_EQ(m->Get().server.port, 7000);
  ASSERT_TRUE(m->Update([](Config&) {}).has_value());
  EXPECT_EQ(os::Stat(ConfigPath())->perm(), 0600u);
  EXPECT_NE(tmp_.Read("config.json").find("\"models\": null"), std::string::npos);
}

TEST_F(ManagerTest, CopiesHandedOutNeverChangeUnderTheirHolder) {
  auto m = Open();
  Config before = m->Get();
  auto providers_before = before.models;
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
  EXPECT_EQ(m->Get().server.port, 5000 + 40);
  EXPECT_EQ(Open()->Get().server.port, 5000 + 40);
}

TEST_F(ManagerTest, ARefusedUpdateIsNeitherAppliedNorSaved) {
  auto m = Open();
  ASSERT_TRUE(m->Update([](Config& c) { c.server.port = 6000; }).has_value());
  const std::string before = tmp_.Read("config.json");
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
  writer.join();
  EXPECT_EQ(m->Get().server.port, 6100);
}

}  // namespace
}  // namespace talven::config
