// The memory routes over a real HTTP connection: episodes, documents, notes,
// preferences, extraction and the semantic index, and the answers of each
// route when its store is absent.
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "internal/gateway/memory_api.h"
#include "internal/gateway/memory_test_util.h"
#include "internal/memory/docs/wiki.h"
#include "internal/memory/extractor.h"
#include "internal/memory/vectors/fake_embedder_test_util.h"

namespace talven::gateway {
namespace {

using testing::MemoryFixture;

// An extraction model with one note about episode "A", optionally held until
// released.
class HeldModel : public memory::ExtractorModel {
 public:
  // Signals that a run has reached the model, then blocks while held. The wait also ends when the
  // context does, and the call then fails with the context's error, so a cancelled run is not
  // stuck here.
  Result<std::string> Complete(const Context& ctx, std::string_view) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    if (!ctx.Wait(lock, cv_, [&] { return !held_; })) return Fail(ctx.Err());
    return std::string("A || prefers green tea");
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Returns once Complete has been entered at least once. The flag is never reset, so this cannot
  // be used to wait for a second call.
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }

 private:
  std::mutex mu_;
  // The _any variant is needed because the same variable is handed to the context's own wait as
  // well as used directly.
  std::condition_variable_any cv_;
  bool held_ = false;
  bool entered_ = false;
};

// The tests fill cfg_ before StartSignedIn, then work through the routes. They use mem_sys_ and
// config_mgr_ directly where a state must be set up or checked behind the routes' backs.
class MemoryApiTest : public MemoryFixture {
 protected:
  // Appends hand-written episodes to today's day file; reopens memory so
  // they load.
  void WriteEpisodes(const std::vector<std::pair<std::string, std::string>>& id_task) {
    std::string lines;
    for (const auto& [id, task] : id_task) {
      json::Object ep;
      ep["id"] = id;
      ep["task_desc"] = task;
      ep["status"] = "success";
      ep["tool_chain"] = nullptr;
      // The stored duration is in nanoseconds: 1500000000 is 1.5 seconds, which the list reports
      // as a duration_ms of 1500.
      ep["duration"] = 1500000000;
      ep["tags"] = json::Object::array({"ops"});
      ep["timestamp"] = FormatRFC3339Nano(Now());
      lines += json::Marshal(ep) + "\n";
    }
    ASSERT_TRUE(mem_sys_->Close());
    tmp_.Write("data/episodes/" + FormatDate(Now()) + ".jsonl", lines);
    auto sys = memory::NewSystem(Context::Background(), Data(), logger::Get());
    ASSERT_TRUE(sys.has_value());
    mem_sys_ = std::move(*sys);
    // The assignment above ends the old memory system, so the borrowed pointer in cfg_ must be set
    // anew. Pointers to its stores taken earlier are stale too, so call this before taking any and
    // before the server starts.
    cfg_.memory_sys = mem_sys_.get();
  }

  json::Map Episodes(const std::string& query) {
    return Body(Call("GET", "/api/v1/memory" + query));
  }

  void SetLongTermMemory(bool on) {
    // Goes through the manager, so a server that is already running sees the change at its next
    // request.
    ASSERT_TRUE(config_mgr_->Update([on](config::Config& c) { c.long_term_memory = on; }));
  }
};

TEST_F(MemoryApiTest, EpisodesSearchRecallAndLimits) {
  WriteEpisodes({{"A", "deploy nginx on the edge host"}, {"B", "rotate logs"}, {"C", "backup db"}});
  StartSignedIn();
  // Three spellings that all find only A: another case, blanks around the word, and two words in a
  // different order from the task's text. Each successful search is counted on the episode, which
  // the checks below rely on.
  for (const char* q : {"?q=NGINX", "?q=%20nginx%20", "?q=nginx%20deploy"}) {
    json::Map got = Episodes(q);
    ASSERT_EQ(got["count"], 1) << q;
    EXPECT_EQ(got["episodes"][0]["id"], "A");
  }
  json::Map all = Episodes("");
  ASSERT_EQ(all["count"], 3);
  // A was written first and comes last, so the list without a query runs from newest to oldest.
  json::Map a = all["episodes"][2];
  EXPECT_EQ(a["id"], "A");
  EXPECT_EQ(a["recall_count"], 3);
  // Three searches but two distinct queries: "NGINX" and " nginx " count as the same one once case
  // and outer blanks are ignored, and "nginx deploy" is the second.
  EXPECT_EQ(a["unique_queries"], 2);
  EXPECT_EQ(a["duration_ms"], 1500);
  EXPECT_EQ(a["tags"], json::Map::array({"ops"}));
  EXPECT_FALSE(a.contains("strategy_id"));
  EXPECT_EQ(all["stats"]["entries"], 3);
  EXPECT_EQ(all["stats"]["index_ok"], true);
  // With three episodes stored, 0 and -4 are raised to 1, while "abc" falls back to 50 and 1000 is
  // cut to 200, both of which show all three. The plus is sent as %2B because a bare one in a
  // query decodes to a blank.
  for (auto [q, n] : {std::pair{"?limit=0", 1},
                      {"?limit=abc", 3},
                      {"?limit=2", 2},
                      {"?limit=1000", 3},
                      {"?limit=-4", 1},
                      {"?limit=%2B2", 2}}) {
    EXPECT_EQ(Episodes(q)["count"], n) << q;
  }
  // A search without matches must give an empty array, not null, and still carry the stats.
  json::Map none = Episodes("?q=zzzz");
  EXPECT_EQ(none["episodes"], json::Map::array());
  EXPECT_EQ(none["count"], 0);
  EXPECT_TRUE(none.contains("stats"));
}

TEST_F(MemoryApiTest, EpisodeDeletions) {
  WriteEpisodes({{"A", "one"}, {"B", "two"}, {"C", "three"}});
  StartSignedIn();
  // " A " and "A" are one id after trimming, so A is deleted and counted once. The blank id is
  // dropped without being listed as missing, and only "zz" is. Comparing the whole text also fixes
  // the order of the fields.
  auto batch = Call("POST", "/api/v1/memory/episodes/delete", R"({"ids":[" A ","A","","zz"]})");
  EXPECT_EQ(
      batch.body,
      "{\"status\":\"deleted\",\"deleted\":[\"A\"],\"missing\":[\"zz\"],\"deleted_count\":1}\n");
  json::Map many;
  many["ids"] = json::Map::array();
  // 201 ids are one more than the batch may hold. None of them exists, but the size is refused
  // before any lookup, so the answer is 400 and not a list of missing ids.
  for (int i = 0; i < 201; ++i) many["ids"].push_back("id" + std::to_string(i));
  struct Case {
    std::string body, want;
  } cases[] = {
      {json::Marshal(many), "too many ids: 201 (max 200)"},
      {R"({"ids":[]})", "ids required"},
      {"{}", "ids required"},
      {R"({"ids":[1]})", "invalid request body"},
      {"[", "invalid request body"},
      {R"({"ids":")" + std::string(70000, 'x') + "\"]}", "invalid request body"},
  };
  for (const Case& c : cases) {
    auto resp = Call("POST", "/api/v1/memory/episodes/delete", c.body);
    EXPECT_EQ(resp.status, 400) << c.want;
    EXPECT_EQ(Body(resp)["error"], c.want);
  }
  // The blanks around the id arrive percent-encoded and are trimmed, and the answer names the
  // trimmed id.
  auto one = Call("DELETE", "/api/v1/memory/episodes/%20B%20");
  EXPECT_EQ(one.body, "{\"status\":\"deleted\",\"id\":\"B\"}\n");
  auto again = Call("DELETE", "/api/v1/memory/episodes/B");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(Body(again)["error"], "memory episode not found");
  // A went with the batch and B with the single deletion, so only C is left to clear.
  EXPECT_EQ(Call("DELETE", "/api/v1/memory/episodes").body,
            "{\"status\":\"cleared\",\"deleted_count\":1}\n");
  EXPECT_EQ(Episodes("")["count"], 0);
}

TEST_F(MemoryApiTest, DocumentsAndTheIngestIgnoreList) {
  StartSignedIn();
  // "/" inside a name travels percent-encoded in one path segment.
  auto saved = Call("PUT", DocPath("项目/部署"), R"({"content":"# 部署\n见 [[运维]]"})");
  EXPECT_EQ(saved.body, "{\"name\":\"项目/部署\",\"status\":\"saved\"}\n");
  auto got = Call("GET", DocPath("项目/部署"));
  EXPECT_EQ(Body(got)["content"], "# 部署\n见 [[运维]]");
  EXPECT_EQ(Body(got)["name"], "项目/部署");
  json::Map list = Body(Call("GET", "/api/v1/memory/docs"));
  ASSERT_EQ(list["docs"].size(), 1u);
  EXPECT_EQ(list["docs"][0]["name"], "项目/部署");
  json::Map wiki = Body(Call("GET", "/api/v1/memory/wiki"));
  EXPECT_EQ(wiki["stats"]["pages"], 1);
  // The page links to one that was never saved, which makes exactly one broken link.
  EXPECT_EQ(wiki["stats"]["broken_links"], 1);

  // Too large to store, or to read as a request: the old version stays.
  std::string big = R"({"content":")" + std::string(262145, 'x') + "\"}";
  auto too_big = Call("PUT", DocPath("项目/部署"), big);
  EXPECT_EQ(too_big.status, 400);
  EXPECT_EQ(Body(too_big)["error"],
            "memory: doc \"项目/部署\": memory doc too large（上限 256 KiB）");
  std::string huge = R"({"content":")" + std::string(524288, 'x') + "\"}";
  EXPECT_EQ(Body(Call("PUT", DocPath("项目/部署"), huge))["error"], "invalid request body");
  EXPECT_EQ(Body(Call("PUT", DocPath("x"), R"({"content":5})"))["error"], "invalid request body");
  EXPECT_EQ(Body(Call("GET", DocPath("项目/部署")))["content"], "# 部署\n见 [[运维]]");
  EXPECT_EQ(Call("GET", DocPath("missing")).status, 404);
  // A name with dot segments is refused as invalid, whereas a well-formed name that is merely
  // absent gives 404.
  EXPECT_EQ(Call("GET", DocPath("a/../..")).status, 400);

  ASSERT_TRUE(mem_sys_->docs->Put("上传文件/plan", "x"));
  EXPECT_EQ(Call("DELETE", DocPath("项目/部署")).status, 204);
  EXPECT_EQ(Call("DELETE", DocPath(" 上传文件/plan ")).status, 204);
  // Both documents were deleted through the route, but only the one in the upload folder is
  // remembered as ignored, under its trimmed name.
  EXPECT_EQ(mem_sys_->docs->IgnoredIngests(), std::set<std::string>{"上传文件/plan"});
  EXPECT_EQ(Call("DELETE", DocPath("上传文件/plan")).status, 404);
}

TEST_F(MemoryApiTest, NotesPromotionAndDeletion) {
  StartSignedIn();
  // The outer blanks go when the note is stored. The heading marks stay in its text, but the
  // automatic name drops them, so the name is built from "Prefers tea".
  auto note = mem_sys_->notes->Append("  ## Prefers tea\nno sugar  ", "");
  ASSERT_TRUE(note.has_value());
  std::string id = (*note)->id;
  json::Map notes = Body(Call("GET", "/api/v1/memory/notes?limit=x"));
  EXPECT_EQ(notes["count"], 1);
  // The note was appended with an empty source, so the key is left out. The promoted document
  // below shows "manual" in its place.
  EXPECT_FALSE(notes["notes"][0].contains("source"));

  std::string promote = R"({"note_id":" )" + id + R"( "})";
  auto first = Call("POST", "/api/v1/memory/notes/promote", promote);
  EXPECT_EQ(first.body, "{\"status\":\"promoted\",\"note_id\":\"" + id +
                            "\",\"name\":\"AI 笔记 Prefers tea\"}\n");
  // Promotion keeps the note, so it can be promoted again. An automatic name that is taken gets a
  // number instead of overwriting the first document.
  auto second = Call("POST", "/api/v1/memory/notes/promote", promote);
  EXPECT_EQ(Body(second)["name"], "AI 笔记 Prefers tea 2");
  EXPECT_EQ(
      *mem_sys_->docs->Get("AI 笔记 Prefers tea"),
      "# ## Prefers tea\n\n## Prefers tea\nno sugar\n\n---\n> 来源：manual（" +
          FormatRFC3339((*note)->created_at) +
          "）\n> 由 AI 笔记升级为记忆文档（P1-1）：可直接编辑，编辑后即为用户指令/长期记忆。\n");
  // A name chosen by the caller behaves differently from an automatic one: it is trimmed, and an
  // existing document of that name is replaced.
  ASSERT_TRUE(mem_sys_->docs->Put("chosen", "old"));
  auto named = Call("POST", "/api/v1/memory/notes/promote",
                    R"({"note_id":")" + id + R"(","name":" chosen "})");
  EXPECT_EQ(Body(named)["name"], "chosen");
  EXPECT_NE(*mem_sys_->docs->Get("chosen"), "old");
  EXPECT_EQ(Body(Call("POST", "/api/v1/memory/notes/promote", R"({"note_id":"nope"})"))["error"],
            "memory note not found");
  EXPECT_EQ(Body(Call("POST", "/api/v1/memory/notes/promote", R"({"note_id":1})"))["error"],
            "invalid request body");

  EXPECT_EQ(Call("DELETE", "/api/v1/memory/notes/" + id).body,
            "{\"status\":\"deleted\",\"id\":\"" + id + "\"}\n");
  EXPECT_EQ(Body(Call("DELETE", "/api/v1/memory/notes/" + id))["error"], "memory note not found");
  EXPECT_EQ(Body(Call("GET", "/api/v1/memory/notes"))["notes"], json::Map::array());
}

// A note's first line may hold anything a model or a chat wrote; its
// automatic name shows none of what would break or reorder the line it is
// shown in.
TEST_F(MemoryApiTest, NotesWithOddFirstLinesArePromotedUnderCleanNames) {
  StartSignedIn();
  // Each unshowable character turns into a blank, and runs of blanks shrink to one: "del", 0x7f,
  // blank, "c1" gives "del c1". Of an escape sequence only the escape byte goes, so "[31m" stays.
  // When nothing is left, the name is the bare prefix. The NUL case needs its explicit length of
  // 8, or the string would end at the NUL.
  struct Case {
    std::string content, name;
  } cases[] = {
      {"tab\there\nbody", "AI 笔记 tab here"},   {"cr\rhere", "AI 笔记 cr here"},
      {"esc\x1b[31mred", "AI 笔记 esc [31mred"}, {std::string("nul\0here", 8), "AI 笔记 nul here"},
      {"del\x7f c1\u009bx", "AI 笔记 del c1 x"}, {"line\u2028sep", "AI 笔记 line sep"},
      {"ab\u202ecd", "AI 笔记 ab cd"},           {"\u2066iso\u2069 late\u200f", "AI 笔记 iso late"},
      {"# \x1b\u202e\nbody", "AI 笔记"},
  };
  for (const Case& c : cases) {
    auto note = mem_sys_->notes->Append(c.content, "");
    ASSERT_TRUE(note.has_value());
    auto promoted =
        Call("POST", "/api/v1/memory/notes/promote", R"({"note_id":")" + (*note)->id + R"("})");
    EXPECT_EQ(promoted.status, 200) << promoted.body;
    EXPECT_EQ(Body(promoted)["name"], c.name) << promoted.body;
    // The generated name must also be accepted by the document route, so that a promoted note can
    // be opened under it.
    EXPECT_EQ(Call("GET", DocPath(c.name)).status, 200) << c.name;
  }
  json::Map list = Body(Call("GET", "/api/v1/memory/docs"));
  EXPECT_EQ(list["docs"].size(), std::size(cases));
}

// A name given anew may hold nothing that no name may show (what automatic
// names leave out), and the refusal gives the reason every name rule gives;
// nothing is created. Names given anew may hold any other character.
TEST_F(MemoryApiTest, DocNamesGivenAnewHoldNothingUnshowable) {
  StartSignedIn();
  const std::string content = R"({"content":"x"})";
  const std::string reorders = "holds a mark that reorders text";
  const std::string line_break = "holds a line break";
  const std::string control = "holds a control character";
  struct Case {
    // name holds the real characters, while quoted is a raw literal holding the escape text that
    // the error message shows in their place.
    std::string name, quoted;
    int segment = 0;  // 0: taken
    std::string why;
    bool promoted = true;  // also given by a note's promotion
  } cases[] = {
      {"ab\u202ecd", R"("ab\u202ecd")", 1, reorders},
      {"项目/x\u2066y", R"("项目/x\u2066y")", 2, reorders},
      {"\u200fmark", R"("\u200fmark")", 1, reorders},
      {"c1\u009bx", R"("c1\u009bx")", 1, control},
      {"del\x7f", R"("del\x7f")", 1, control},
      {"nel\u0085x", R"("nel\u0085x")", 1, line_break},
      {"sep\u2028x", R"("sep\u2028x")", 1, line_break},
      {"para\u2029x", R"("para\u2029x")", 1, line_break},
      // Only by its path: a JSON body cannot carry the byte.
      {"bad\xffname", R"("bad\xffname")", 1, "含无效的 UTF-8 字节", false},
      {"tick`s", "", 0, ""},
      {"l'outil", "", 0, ""},
  };
  auto note = mem_sys_->notes->Append("note", "");
  ASSERT_TRUE(note.has_value());
  for (const Case& c : cases) {
    auto put = Call("PUT", DocPath(c.name), content);
    if (c.segment == 0) {
      EXPECT_EQ(put.status, 200) << c.name << ": " << put.body;
      continue;
    }
    const std::string error = "memory: " + c.quoted + " 第 " + std::to_string(c.segment) +
                              " 段非法 invalid memory doc name（" + c.why + "）";
    EXPECT_EQ(put.status, 400) << c.name;
    EXPECT_EQ(Body(put)["error"], error);
    // 404 rather than 400: the rule is applied when a name is given, not when one is looked up. It
    // also proves that the refused save left nothing behind.
    EXPECT_EQ(Call("GET", DocPath(c.name)).status, 404) << c.name;
    if (!c.promoted) continue;
    json::Map promote;
    promote["note_id"] = (*note)->id;
    promote["name"] = c.name;
    // Promotion under a chosen name must refuse with the very text the save gave, so both ways of
    // creating a document follow one rule.
    auto named = Call("POST", "/api/v1/memory/notes/promote", json::Marshal(promote));
    EXPECT_EQ(named.status, 400) << c.name;
    EXPECT_EQ(Body(named)["error"], error);
    EXPECT_EQ(Call("GET", DocPath(c.name)).status, 404) << c.name;
  }
  json::Map list = Body(Call("GET", "/api/v1/memory/docs"));
  std::vector<std::string> names;
  for (const auto& d : list["docs"]) names.push_back(d["name"]);
  // Only the two accepted names exist. They come back in name order, although "tick`s" was saved
  // first.
  EXPECT_EQ(names, (std::vector<std::string>{"l'outil", "tick`s"}));
}

// A document or folder named before the rule for names given anew keeps its
// name: it lists, opens, saves (by the route and by a note's promotion) and
// deletes, and takes new documents; once gone, its name is given anew.
TEST_F(MemoryApiTest, OlderDocNamesKeepSaving) {
  StartSignedIn();
  const std::string docs = path::Join(Data(), "memory/docs");
  const std::vector<std::string> older = {"old\u202ename", "c1\u0085old", "di\u2028r/doc"};
  ASSERT_TRUE(os::MkdirAll(path::Join(docs, "di\u2028r"), 0700));
  // The files are written straight to disk because the routes would refuse to create these names.
  // The server is already running, so the store has to find them without being reopened.
  for (const std::string& name : older) {
    ASSERT_TRUE(os::WriteFile(path::Join(docs, name + ".md"), "kept", 0600));
  }
  auto note = mem_sys_->notes->Append("promoted", "");
  ASSERT_TRUE(note.has_value());
  for (const std::string& name : older) {
    auto got = Call("GET", DocPath(name));
    EXPECT_EQ(Body(got)["content"], "kept") << name << ": " << got.body;
    auto put = Call("PUT", DocPath(name), R"({"content":"saved"})");
    EXPECT_EQ(put.status, 200) << name << ": " << put.body;
    EXPECT_EQ(Body(Call("GET", DocPath(name)))["content"], "saved") << name;
    json::Map body;
    body["note_id"] = (*note)->id;
    body["name"] = name;
    auto promoted = Call("POST", "/api/v1/memory/notes/promote", json::Marshal(body));
    EXPECT_EQ(promoted.status, 200) << name << ": " << promoted.body;
    // The promoted note replaces the text saved just above, which shows that promotion reached the
    // old document and did not create another beside it.
    EXPECT_NE(Body(Call("GET", DocPath(name)))["content"], "saved") << name;
  }
  EXPECT_EQ(Call("PUT", DocPath("di\u2028r/new"), R"({"content":"x"})").status, 200);
  // The folder already exists, so its odd name passes. The new part inside it is checked, and the
  // error therefore points to segment 2.
  auto inner = Call("PUT", DocPath("di\u2028r/ne\u2028w"), R"({"content":"x"})");
  EXPECT_EQ(Body(inner)["error"],
            "memory: \"di\\u2028r/ne\\u2028w\" 第 2 段非法 invalid memory doc name（holds a line "
            "break）");
  json::Map list = Body(Call("GET", "/api/v1/memory/docs"));
  EXPECT_EQ(list["docs"].size(), older.size() + 1);
  for (const std::string& name : older) {
    EXPECT_EQ(Call("DELETE", DocPath(name)).status, 204) << name;
  }
  // After its deletion the name no longer belongs to an existing document, so saving under it
  // counts as giving it anew and is refused.
  EXPECT_EQ(Call("PUT", DocPath("old\u202ename"), R"({"content":"x"})").status, 400);
}

TEST_F(MemoryApiTest, PreferencesAreReplacedWholeWithinTheirCap) {
  StartSignedIn();
  // The text after the closing brace is not JSON. The request still succeeds because only the
  // first value is decoded.
  auto put = Call("PUT", "/api/v1/memory/preferences",
                  R"({"blocked_tools":["run_shell"],"custom_instructions":["be brief"]} trailing)");
  EXPECT_EQ(put.body, "{\"status\":\"updated\"}\n");
  json::Map prefs = Body(Call("GET", "/api/v1/memory/preferences"));
  EXPECT_EQ(prefs["blocked_tools"], json::Map::array({"run_shell"}));
  // The request did not mention default_params, and the stored preferences are replaced rather
  // than merged, so it reads back as null.
  EXPECT_TRUE(prefs["default_params"].is_null());
  std::string file = path::Join(Data(), "semantic", "preferences.json");
  std::string before = *os::ReadFile(file);
  // The object is 20 bytes long and 65517 blanks follow, 65537 in all and one over the cap.
  // Without the cap this body would decode, so the refusal can come only from its size.
  std::string padded = R"({"blocked_tools":[]})" + std::string(65536 - 20 + 1, ' ');
  auto big = Call("PUT", "/api/v1/memory/preferences", padded);
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(Body(big)["error"], "request body too large (limit 64 KiB)");
  EXPECT_EQ(Body(Call("PUT", "/api/v1/memory/preferences", R"({"blocked_tools":"x"})"))["error"],
            "invalid request body");
  // Both refused updates must leave the file byte for byte as it was, not merely equal in meaning.
  EXPECT_EQ(*os::ReadFile(file), before);
}

TEST_F(MemoryApiTest, ExtractionHonoursTheSwitchAndRunsOneAtATime) {
  WriteEpisodes({{"A", "one"}});
  auto model = std::make_shared<HeldModel>();
  // Taken after WriteEpisodes, which replaces the memory system; an adapter made earlier would
  // point into the old one. The adapter must also outlive the extractor that borrows it.
  auto adapter = memory::NewEpisodicAdapter(mem_sys_->episodic.get());
  auto ex = memory::NewExtractor(adapter.get(), mem_sys_->notes.get(), model, {});
  cfg_.extractor = ex.get();
  StartSignedIn();
  SetLongTermMemory(false);
  auto off = Call("POST", "/api/v1/memory/extract");
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(Body(off)["error"], std::string(kLongTermMemoryOff));
  EXPECT_EQ(Episodes("")["count"], 1);  // listings still work
  SetLongTermMemory(true);

  // Holding the model before the thread starts keeps the first run from finishing before the
  // second request is sent.
  model->Hold();
  std::thread running([&] {
    httpclient::Client c;
    httpclient::Request req{.method = "POST", .url = base_ + "/api/v1/memory/extract"};
    req.headers.Set("Authorization", "Bearer " + token_);
    req.direct = true;
    auto resp = c.Do(Context::Background(), req);
    EXPECT_EQ(resp ? resp->body : "",
              "{\"status\":\"ok\",\"episodes\":1,\"notes_added\":1,\"skipped\":0,\"dropped\":0}\n");
  });
  // Without this wait the request below could reach the extractor first, and the thread's request
  // would be the one to get 409.
  model->WaitEntered();
  auto busy = Call("POST", "/api/v1/memory/extract");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Body(busy)["error"], "memory extractor: run already in progress");
  // Must come before the join: the thread waits for its answer, and the run gives none while the
  // model is held.
  model->Release();
  running.join();
}

TEST_F(MemoryApiTest, SemanticStatusAndRebuild) {
  ASSERT_TRUE(mem_sys_->docs->Put("a", "alpha"));
  ASSERT_TRUE(mem_sys_->docs->Put("b", "beta"));
  auto embedder = std::make_shared<memory::lttest::FakeEmbedder>();
  mem_sys_->index->SetSources(mem_sys_->episodic.get(), mem_sys_->notes.get(),
                              mem_sys_->docs.get());
  mem_sys_->index->SetEmbedder(embedder);
  // The settings are supplied as a function that asks the manager at each call, so the update
  // further down reaches the index without setting it up again.
  mem_sys_->index->SetSettings([m = config_mgr_.get()] { return m->Get().SemanticConfig(); });
  StartSignedIn();
  json::Map idle = Body(Call("GET", "/api/v1/memory/semantic"));
  EXPECT_EQ(idle["settings"], json::Map({{"enabled", false}, {"weight", 0.5}}));
  EXPECT_EQ(idle["ready"], false);
  EXPECT_FALSE(idle.contains("last_run_at"));
  auto unready = Call("POST", "/api/v1/memory/semantic/rebuild");
  EXPECT_EQ(unready.status, 400);
  EXPECT_EQ(Body(unready)["error"],
            "semantic retrieval is not configured (enable it in Settings → Memory and set an "
            "embedding model)");

  ASSERT_TRUE(config_mgr_->Update([](config::Config& c) {
    c.semantic = config::MakeSection(memory::SemanticConfig{.enabled = true, .model = "emb"});
  }));
  // Semantic retrieval is configured by now, so the 403 can come only from the long-term-memory
  // switch.
  SetLongTermMemory(false);
  EXPECT_EQ(Call("POST", "/api/v1/memory/semantic/rebuild").status, 403);
  SetLongTermMemory(true);
  // The embedder is gated before the rebuild starts, so the run is sure to be still going when the
  // second rebuild and the status are requested.
  embedder->Gate();
  auto started = Call("POST", "/api/v1/memory/semantic/rebuild");
  // The answer is sent while the work goes on in the background, so both counts are still 0.
  EXPECT_EQ(started.body, "{\"status\":\"accepted\",\"indexed\":0,\"total\":0}\n");
  embedder->WaitEntered();
  EXPECT_EQ(Call("POST", "/api/v1/memory/semantic/rebuild").status, 409);
  json::Map running = Body(Call("GET", "/api/v1/memory/semantic"));
  EXPECT_EQ(running["running"], true);
  EXPECT_EQ(running["planned"], 2);
  embedder->Open();
  mem_sys_->index->WaitRefresh();
  json::Map done = Body(Call("GET", "/api/v1/memory/semantic"));
  EXPECT_EQ(done["running"], false);
  EXPECT_EQ(done["indexed"], 2);
  EXPECT_EQ(done["total"], 2);
  EXPECT_EQ(done["settings"]["model"], "emb");
  EXPECT_TRUE(done.contains("last_run_at"));
  // One text for each of the two documents: the refused rebuilds embedded nothing.
  EXPECT_EQ(embedder->texts(), 2);
}

TEST_F(MemoryApiTest, AbsentStoresAnswerTheirOwnUnavailableTexts) {
  cfg_.memory_sys = nullptr;
  cfg_.workspace = nullptr;
  StartSignedIn();
  // The requests carry no body, yet those that need one answer 503 and not 400: the store is
  // checked before the body is read.
  struct Case {
    std::string method, path, want;
  } cases[] = {
      {"GET", "/api/v1/memory", "memory system not available"},
      {"DELETE", "/api/v1/memory/episodes/a", "memory system not available"},
      {"POST", "/api/v1/memory/episodes/delete", "memory system not available"},
      {"DELETE", "/api/v1/memory/episodes", "memory system not available"},
      {"GET", "/api/v1/memory/preferences", "memory system not available"},
      {"PUT", "/api/v1/memory/preferences", "memory system not available"},
      {"GET", "/api/v1/memory/docs", "memory doc store not available"},
      {"GET", "/api/v1/memory/docs/a%2Fb", "memory doc store not available"},
      {"PUT", "/api/v1/memory/docs/a", "memory doc store not available"},
      {"DELETE", "/api/v1/memory/docs/a%2Fb", "memory doc store not available"},
      {"GET", "/api/v1/memory/wiki", "memory doc store not available"},
      {"GET", "/api/v1/memory/notes", "memory note store not available"},
      {"POST", "/api/v1/memory/notes/promote", "memory note store not available"},
      {"DELETE", "/api/v1/memory/notes/a", "memory note store not available"},
      {"POST", "/api/v1/memory/extract", "memory extractor not available"},
      {"POST", "/api/v1/memory/semantic/rebuild", "semantic index not available"},
      {"GET", "/api/v1/workspace/tree", "workspace not configured"},
      {"POST", "/api/v1/workspace/upload", "workspace not configured"},
      {"GET", "/api/v1/workspace/raw?path=a", "workspace not configured"},
      {"POST", "/api/v1/workspace/dir", "workspace not configured"},
      {"DELETE", "/api/v1/workspace?path=a", "workspace not configured"},
  };
  for (const Case& c : cases) {
    auto resp = Call(c.method, c.path);
    EXPECT_EQ(resp.status, 503) << c.path;
    EXPECT_EQ(Body(resp)["error"], c.want) << c.method << " " << c.path;
  }
  // The status route is the exception: without a memory system it still answers, with retrieval
  // disabled and zero counts.
  json::Map st = Body(Call("GET", "/api/v1/memory/semantic"));
  EXPECT_EQ(st["settings"]["enabled"], false);
  EXPECT_EQ(st["indexed"], 0);
}

}  // namespace
}  // namespace talven::gateway
