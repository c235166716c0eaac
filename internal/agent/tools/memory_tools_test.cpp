// Tests of the memory tools against real stores: search over the session and
// long-term memory, short notes, and documents the agent may add but never
// replace.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/agent/agent_fixture_test.h"
#include "internal/agent/runtime_peer_test.h"
#include "internal/agent/tools/file_tools.h"
#include "internal/memory/docs/doc_store.h"
#include "internal/memory/docs/note_store.h"
#include "internal/memory/recall.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::agent {
namespace {

// Runs the memory tools through a Runtime over stores created in the fixture's directory, then
// checks both the reply and what the stores hold. SetUp builds the services and Deps() hands them
// out as raw pointers, so the fixture has to keep them alive while a runtime uses them. Tests that
// need a missing service or another policy change those dependencies and build a new Runtime. The
// rendered form of a document is tested apart, without a fixture.
class MemoryToolsTest : public AgentFixture {
 protected:
  void SetUp() override {
    engine_ = LoadPolicy(R"({"version": 1})");
    wm_ = MakeWorkingMemory();
    auto notes = memory::NewNoteStore(dir_.Join("data"));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use a
    // store that failed to open.
    ASSERT_TRUE(notes);
    notes_ = std::move(*notes);
    auto docs = memory::NewDocStore(dir_.Join("data"));
    ASSERT_TRUE(docs);
    docs_ = std::move(*docs);
    // The note store is the one store passed in, which is why the search test looks for long-term
    // hits under the "[note " prefix.
    recall_ = memory::NewRecall(nullptr, notes_.get(), nullptr, memory::DefaultRetrievalConfig());
    rt_ = std::make_unique<Runtime>(Deps());
  }

  // The fixture's services, for a test to change before building a runtime.
  RuntimeDeps Deps() {
    return RuntimeDeps{.working_memory = wm_.get(),
                       .policy = engine_.get(),
                       .notes = notes_.get(),
                       .docs = docs_.get(),
                       .recall = recall_.get()};
  }

  // The empty Context carries neither run nor session id; the tests below see its calls recorded
  // under "session:default".
  Result<std::string> Call(std::string_view tool, ToolArgs args) {
    return RuntimeTestPeer(*rt_).ExecuteTool(Context(), tool, args);
  }
  // Hits are counted by the prefix of their line, which tells session lines from note lines in the
  // same answer.
  size_t LinesStartingWith(const std::string& text, std::string_view prefix) {
    size_t n = 0;
    for (const std::string& line : text::Split(text, "\n")) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }

  std::unique_ptr<policy::Engine> engine_;
  std::unique_ptr<memory::WorkingMemory> wm_;
  std::unique_ptr<memory::NoteStore> notes_;
  std::unique_ptr<memory::DocStore> docs_;
  std::unique_ptr<memory::Recall> recall_;
  // Declared last and therefore destroyed first, before the stores whose raw pointers it was
  // given.
  std::unique_ptr<Runtime> rt_;
};

TEST_F(MemoryToolsTest, SearchCoversTheSessionAndLongTermMemory) {
  // The amounts make the limits visible: 60 notes exceed the maximum of 50, and 30 session
  // messages exceed the default of 10.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(notes_->Append(fmt::format("apple fact {}", i), "t"));
  for (int i = 0; i < 30; ++i) Append(*wm_, "user", fmt::format("Apple question {}", i));
  Append(*wm_, "assistant", "unrelated");

  EXPECT_EQ(Call("search_memory", {{"keyword", "  "}}).error().message(),
            "search_memory: missing required argument \"keyword\"");
  struct Case {
    json::Map limit;
    size_t notes;
  };
  // Zero falls back to 10, 80 is cut to 50 and 2.9 to 2; a string or null isn't a number, so both
  // give 10 and not an error.
  for (const Case& c :
       {Case{0, 10}, Case{80, 50}, Case{2.9, 2}, Case{"3", 10}, Case{nullptr, 10}}) {
    // The upper-case keyword has to find both "apple" in the notes and "Apple" in the session, so
    // case must not matter in either search.
    auto got = Call("search_memory", {{"keyword", "APPLE"}, {"limit", c.limit}});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(LinesStartingWith(*got, "[note "), c.notes) << c.limit.dump();
    EXPECT_EQ(LinesStartingWith(*got, "[会话 "), 30u);  // never limited
  }
  auto one = *Call("search_memory", {{"keyword", "question 7"}});
  EXPECT_TRUE(one.starts_with("[会话 ")) << one;
  // The first line is enough to check, because session matches are listed ahead of long-term hits.
  // "question 7" fits one message of the 30, as "question 17" doesn't contain it.
  EXPECT_TRUE(text::Split(one, "\n")[0].ends_with("] user: Apple question 7")) << one;

  // The switch is flipped on the live runtime, which shows that the next call already follows it
  // without a rebuild.
  rt_->SetLongTermMemoryEnabled(false);
  auto off = *Call("search_memory", {{"keyword", "apple"}});
  EXPECT_EQ(LinesStartingWith(off, "[note "), 0u);
  EXPECT_TRUE(off.ends_with("\n（长期记忆已关闭，以上仅来自当前会话）"));
  EXPECT_EQ(*Call("search_memory", {{"keyword", "zebra"}}),
            "No matching entries found.（长期记忆已关闭，仅检索了当前会话）");
  rt_->SetLongTermMemoryEnabled(true);
  EXPECT_EQ(*Call("search_memory", {{"keyword", "zebra"}}), "No matching entries found.");
}

TEST_F(MemoryToolsTest, SaveMemoryStoresOneShortFact) {
  EXPECT_EQ(Call("save_memory", {{"content", " \n "}}).error().message(),
            "save_memory: missing required argument \"content\"");
  // 201 characters is the first length refused, and 200 below is the last one accepted.
  auto long_fact = Call("save_memory", {{"content", std::string(201, 'x')}});
  ASSERT_FALSE(long_fact);
  EXPECT_TRUE(long_fact.error().message().starts_with(
      "save_memory: content too long (201 字 > 上限 200 字)——"));
  // Neither refused call may leave a note behind.
  EXPECT_TRUE(notes_->All().empty());
  ASSERT_TRUE(Call("save_memory", {{"content", std::string(200, 'x')}}));

  auto saved = Call("save_memory", {{"content", "  用户\n喜欢\t绿茶  "}});
  ASSERT_TRUE(saved) << saved.error().message();
  auto all = notes_->All();
  // The 200-character note comes first, so the fact just saved is at index 1.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]->content, "用户 喜欢 绿茶");
  EXPECT_EQ(all[1]->source, "session:default");
  EXPECT_EQ(*saved, "Memory saved (note " + all[1]->id + ").");

  // Without a note store the same call must succeed through working memory, and its reply then has
  // no id.
  RuntimeDeps no_notes = Deps();
  no_notes.notes = nullptr;
  rt_ = std::make_unique<Runtime>(no_notes);
  EXPECT_EQ(*Call("save_memory", {{"content", "fact"}}), "Memory saved.");
  EXPECT_EQ(wm_->GetSession("default")->variables["saved_note"], "fact");

  // The switch is tested before the content and the stores, so even the fallback into the session
  // is refused.
  rt_->SetLongTermMemoryEnabled(false);
  EXPECT_EQ(Call("save_memory", {{"content", "fact"}}).error().message(),
            "save_memory: 长期记忆已关闭（设置 → 记忆 中开启后可写入）");
}

TEST_F(MemoryToolsTest, SaveMemoryDocAddsButNeverReplaces) {
  // No name is given, so it is built from the heading; and since the content starts with "#", no
  // second heading is added.
  auto saved = Call("save_memory_doc", {{"content", "# 部署步骤\n先装依赖"}});
  ASSERT_TRUE(saved) << saved.error().message();
  auto body = docs_->Get("AI 文档 部署步骤");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_TRUE(body->starts_with("# 部署步骤\n先装依赖\n\n---\n> 来源：session:default（")) << *body;
  // The reply gives the size of the whole stored document, footer included, not that of the
  // content sent.
  EXPECT_EQ(*saved,
            fmt::format("Memory doc saved：\"AI 文档 部署步骤\"（{} 字节）。可在记忆页编辑；"
                        "已进入 search_memory 的 doc 源，后续任务可召回。",
                        body->size()));
  // The same automatic name is made unique; a given name that exists is refused.
  ASSERT_TRUE(Call("save_memory_doc", {{"content", "# 部署步骤\n第二篇"}}));
  EXPECT_TRUE(docs_->Get("AI 文档 部署步骤 2"));
  // The blanks around the name are trimmed before the lookup; otherwise it would not meet the
  // existing document.
  auto taken = Call("save_memory_doc", {{"name", " AI 文档 部署步骤 "}, {"content", "x"}});
  ASSERT_FALSE(taken);
  EXPECT_EQ(
      taken.error().message(),
      "save_memory_doc: 同名文档 \"AI 文档 部署步骤\" "
      "已存在（文档层对模型只增不改：换一个更具体的名字另存新篇，或请用户在记忆页更新既有文档）");
  // The second text must be in its own document and must not have reached the first.
  EXPECT_EQ(docs_->Get("AI 文档 部署步骤")->find("第二篇"), std::string::npos);

  // The store's own error has to survive the wrapping, so that Is() still recognises it behind the
  // tool's prefix.
  auto bad = Call("save_memory_doc", {{"name", "a:b"}, {"content", "x"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), memory::ErrInvalidDocName));
  EXPECT_TRUE(bad.error().message().starts_with("save_memory_doc: memory: "));

  auto big = Call("save_memory_doc", {{"name", "big"}, {"content", std::string(16385, 'b')}});
  EXPECT_TRUE(big.error().message().starts_with(
      "save_memory_doc: content too large (16385 字节 > 上限 16384 字节)——"));
  // Exactly 16384 bytes pass. The single line is also copied into the heading, so the stored
  // document holds over 32768 bytes, which shows that the limit applies to the content alone.
  auto max = Call("save_memory_doc", {{"name", "max"}, {"content", std::string(16384, 'm')}});
  ASSERT_TRUE(max) << max.error().message();
  EXPECT_GT(docs_->Get("max")->size(), 16384u);
}

// The automatic name shows none of what would break or reorder a line; a
// given name with a mark that reorders text is refused before the policy is
// asked about its path.
TEST_F(MemoryToolsTest, SaveMemoryDocNamesShowAsWritten) {
  // The tab becomes a blank, and the escape character and the reordering mark vanish, which leaves
  // "tab here end" for the name.
  auto saved = Call("save_memory_doc", {{"content", "tab\there\x1b\u202e end\nbody"}});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(docs_->Get("AI 文档 tab here end")) << *saved;

  // Writes into the folder would be denied: the name is refused first.
  auto guarded =
      LoadPolicy(R"({"version": 1, "files": {"protected": [")" + docs_->dir() + R"("]}})");
  Runtime rt(
      RuntimeDeps{.working_memory = wm_.get(), .policy = guarded.get(), .docs = docs_.get()});
  auto marked = RuntimeTestPeer(rt).ExecuteTool(Context(), "save_memory_doc",
                                                {{"name", "a\u202eb"}, {"content", "x"}});
  ASSERT_FALSE(marked);
  EXPECT_TRUE(Is(marked.error(), memory::ErrInvalidDocName));
  EXPECT_EQ(marked.error().message(),
            "save_memory_doc: memory: \"a\\u202eb\" 第 1 段非法 invalid memory doc name（holds a "
            "mark that reorders text）");
  // The refused call must have created nothing, so the document saved at the start is the only
  // one.
  auto listed = docs_->List();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

TEST_F(MemoryToolsTest, SaveMemoryDocRefusals) {
  // The document's path goes to the policy as a high-risk write.
  auto guarded =
      LoadPolicy(R"({"version": 1, "files": {"protected": [")" + docs_->dir() + R"("]}})");
  Runtime rt(
      RuntimeDeps{.working_memory = wm_.get(), .policy = guarded.get(), .docs = docs_.get()});
  auto path = docs_->Path("n");
  ASSERT_TRUE(path);
  EXPECT_EQ(RuntimeTestPeer(rt)
                .ExecuteTool(Context(), "save_memory_doc", {{"name", "n"}, {"content", "x"}})
                .error()
                .message(),
            "save_memory_doc: " + *path +
                ": policy denied: path_protected (rule: files:" + docs_->dir() + ")");
  // The policy is asked before the store creates anything, so a denial leaves no file.
  EXPECT_FALSE(os::Exists(*path));
  // With no policy engine configured a file check is refused, not let through.
  Runtime unwired(RuntimeDeps{});
  EXPECT_EQ(
      RuntimeTestPeer(unwired).CheckFilePath(Context(), "file_write", *path, 2).error().message(),
      "policy checker not configured (fail-closed)");

  RuntimeDeps no_docs = Deps();
  no_docs.docs = nullptr;
  rt_ = std::make_unique<Runtime>(no_docs);
  EXPECT_EQ(Call("save_memory_doc", {{"content", "x"}}).error().message(),
            "save_memory_doc: 记忆文档库未装配，该能力不可用");
  // This runtime still has no document store, so the message shows that the content is checked
  // before the store.
  EXPECT_EQ(Call("save_memory_doc", {{"content", " "}}).error().message(),
            "save_memory_doc: missing required argument \"content\"");
  rt_->SetLongTermMemoryEnabled(false);
  EXPECT_EQ(Call("save_memory_doc", {{"content", "x"}}).error().message(),
            "save_memory_doc: 长期记忆已关闭（设置 → 记忆 中开启后可写入）");
}

TEST(MemoryDocTest, RenderedForm) {
  Time at = LocalDate(2024, 5, 6, 7, 8, 9);
  // The stamp is formatted from the same local time as the document, so the expected text holds in
  // any time zone.
  std::string stamp = FormatRFC3339(at);
  const std::string footer =
      "\n\n---\n> 来源：run:r1（" + stamp +
      "）\n> 由 Agent 写入记忆文档（save_memory_doc）：可直接编辑，编辑后即为用户"
      "指令/长期记忆。\n";
  // The heading takes the trimmed line, while the body keeps its blanks exactly as they were.
  EXPECT_EQ(RenderMemoryDoc("n", "  first line \nmore", "run:r1", at),
            "# first line\n\n  first line \nmore" + footer);
  // The content starts with a line end, so its first line is empty and the name "n" becomes the
  // heading.
  EXPECT_EQ(RenderMemoryDoc("n", "\nbody", "run:r1", at), "# n\n\n\nbody" + footer);
  // A "#" counts as a heading even without a blank after it, so nothing is put in front.
  EXPECT_EQ(RenderMemoryDoc("n", "#T", "run:r1", at), "#T" + footer);
}

}  // namespace
}  // namespace talven::agent
