#include "cloud/cloud.h"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agents/agents.h"
#include "cloud/remote.h"
#include "gateway/bot_lifecycle.h"
#include "platform/endpoints.h"
#include "platform/task.h"
#include "storage/schema.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"
#include "support/fake_kestrova.h"
#include "support/fake_storage.h"
#include "support/test_pki.h"
#include "support/fake_telegram.h"
#include "support/test_core.h"

namespace {
// Agent names are cut from the first four characters of the id, so the fixture's agent() calls
// this one "Agent 7f0c". The id also names the agent's folder on disk.
constexpr const char* kAgentId = "7f0c2a52-1111-4222-8333-444455556666";

// Members are built in the order they stand here and destroyed in reverse. The certificate
// authority has to come before the trust setting and the storage server, since both take file
// paths from it.
struct CloudTest : ::testing::Test {
  TestCore t;
  FakeKestrova fake;
  TestPki ca;
  TrustOnly trust{ca.ca_file};
  FakeStorage storage{ca.files.cert_file, ca.files.key_file};

  // The storage origin has to be set in two places: the endpoint override is what
  // storage_address_allowed compares with, and the knob is what the fake service builds its
  // addresses from. If they differed, a normal move would end in an unexpected address.
  void SetUp() override {
    t.core->remote->base_url = fake.base_url();
    endpoint_override("cloud-storage", storage.base_url());
    auto k = fake.knobs();
    k.storage_url = storage.base_url();
    fake.set(k);
    // The secret store calls take no core, so what an earlier test stored is not tied to that
    // test's data folder. Clearing the names first gives each test a start without tokens.
    for (const char* name : {"refresh-token", "telegram-bot-token", "discord-bot-token", "anthropic-api-key"})
      secret_store_delete(name);
  }
  // The same names as in SetUp are removed again, so tests outside this fixture don't find its
  // tokens. A name added to one list belongs in the other too.
  void TearDown() override {
    for (const char* name : {"refresh-token", "telegram-bot-token", "discord-bot-token", "anthropic-api-key"})
      secret_store_delete(name);
  }
  // Logs in with a direct request and applies the tokens to the core's remote. Commands that ask
  // the service need this first; cloud_status, for one, answers NOT_SIGNED_IN without it.
  void sign_in() {
    auto login = remote_post_json(*t.core->remote, "/auth/login",
                                  Json{{"email", "ada@example.com"}, {"password", "correct horse"}});
    ASSERT_TRUE(login_tokens_apply(*t.core->remote, login->value));
  }
  // The change works on a copy of the present knobs, which is then set as a whole. Knobs set
  // earlier, such as the storage address from SetUp, therefore stay as they were.
  void knob(auto&& change) {
    auto k = fake.knobs();
    change(k);
    fake.set(k);
  }
  Agent agent(const std::string& id, std::int64_t sort) {
    Agent a;
    a.id = id;
    a.name = "Agent " + id.substr(0, 4);
    a.priority = {"native"};
    a.sort = sort;
    return a;
  }
  // The seven flags are given by position, so a flag added to Selection or moved within it changes
  // what this helper picks. The default of no bots moves the data and leaves the bots where they
  // are.
  MoveInput move_all(std::vector<std::string> bots = {}) {
    return MoveInput{Selection{true, true, true, true, true, true, true}, std::move(bots), "Europe/Oslo"};
  }
};
}  // namespace

// The expected 32 hex digits are 16 bytes, half of a 32-byte SHA-256 digest. Both the service and
// the local lease rows identify a bot by this value, so a change here would orphan stored leases.
TEST(BotFingerprint, FirstHalfOfTheDigestInHex) {
  EXPECT_EQ(bot_fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(bot_fingerprint(""), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(bot_key("telegram", "ab"), "telegram:ab");
  // An entry as the service lists it becomes a pair of lease key and location, ready to go into
  // the cached leases.
  EXPECT_EQ(bot_cloud_key(Json{{"platform", "discord"}, {"fingerprint", "f"}, {"location", "cloud"}}),
            (std::pair<std::string, std::string>{"discord:f", "cloud"}));
  // A fingerprint that is a number, or an entry with no location, gives no pair at all, not one
  // with a blank half.
  EXPECT_FALSE(bot_cloud_key(Json{{"platform", "discord"}, {"fingerprint", 5}, {"location", "cloud"}}));
  EXPECT_FALSE(bot_cloud_key(Json{{"platform", "discord"}, {"fingerprint", "f"}}));
}

// The row is read in two shapes, an object with named fields or a list in the order known, leases.
// Absent fields take their defaults, so an empty object reads as not known with no leases, while a
// wrong type makes the whole row unreadable.
TEST(CloudCacheRead, ShapesAndFaults) {
  struct Case {
    const char* row;
    std::optional<bool> known;  // none: unreadable
    // Compared just for readable rows; the loop leaves an unreadable one before it gets here.
    std::size_t leases = 0;
  };
  // The rows pair up: a missing field is fine but a field of the wrong type is not, an unknown
  // field is skipped but a repeat of a known one is refused. Text after the closing brace and a
  // missing brace are refused too.
  const Case cases[] = {
      {R"({})", false},
      {R"({"known":true,"leases":{"telegram:f":"cloud"},"other":1})", true, 1},
      {R"([true,{"a":"b","c":"d"}])", true, 2},
      {R"([false])", false},
      {R"({"known":"yes"})", std::nullopt},
      {R"({"leases":{"a":5}})", std::nullopt},
      {R"({"leases":[]})", std::nullopt},
      {R"("text")", std::nullopt},
      {R"([true,{},3])", std::nullopt},
      // Repeats are seen in the stored text itself, wherever they stand.
      {R"({"known":true,"known":false})", std::nullopt},
      {R"({"leases":{},"known":true,"leases":{}})", std::nullopt},
      {R"({"leases":{"telegram:f":"cloud","telegram:f":"desktop"}})", std::nullopt},
      {R"([true,{"a":"b","a":"b"}])", std::nullopt},
      {R"({"other":{"x":1,"x":2},"known":true})", true},  // inside a skipped value: not a key of the row
      {R"({"known":true} x)", std::nullopt},
      {R"({"known":true)", std::nullopt},
  };
  for (const Case& c : cases) {
    auto cache = cloud_cache_read(c.row);
    // This has to stop the test on a mismatch, because the lines after it read both the cache and
    // the expected flag, which must then both be present.
    ASSERT_EQ(cache.has_value(), c.known.has_value()) << c.row;
    if (!cache) continue;
    EXPECT_EQ(cache->known, *c.known) << c.row;
    EXPECT_EQ(cache->leases.size(), c.leases) << c.row;
  }
}

TEST_F(CloudTest, CacheRowIsWrittenInItsOrderAndAnUnreadableRowIsTheDefault) {
  // The leases are given with "z:1" first and expected with "a:2" first: the stored row is sorted
  // by key, so equal caches give equal text.
  cloud_cache_save(*t.core->db, CloudCache{true, {{"z:1", "cloud"}, {"a:2", "desktop"}}});
  EXPECT_EQ(json_dump(**settings_get(*t.core->db, "cloudCache")),
            R"({"known":true,"leases":{"a:2":"desktop","z:1":"cloud"}})");
  ASSERT_TRUE(settings_put(*t.core->db, "cloudCache", Json{{"known", "yes"}}));
  // An unreadable row isn't an error for the caller. It counts as an unknown cloud, the same as
  // having no row.
  EXPECT_FALSE(cloud_cache_load(*t.core->db).known);
  // A repeat in the stored text is seen, though a parse of it would keep the later value.
  {
    auto conn = *db_lock(*t.core->db);
    // The update goes straight to the table because a Json value can't hold the same key twice;
    // settings_put would store the row with the repeat already gone.
    auto stmt = *Stmt::prepare(conn, "UPDATE settings SET value = ?1 WHERE key = 'cloudCache'");
    stmt.bind(1, R"({"known":false,"known":true,"leases":{"telegram:f":"cloud"}})");
    ASSERT_TRUE(stmt.run());
  }
  EXPECT_FALSE(cloud_cache_load(*t.core->db).known);
  // Had the repeat been overlooked, the later "known" would win and the lease would be there, so
  // both checks would fail.
  EXPECT_TRUE(cloud_cache_load(*t.core->db).leases.empty());
}

// Follows one bot through the decision: an unknown cloud allows it unasked, a known cloud is
// asked, and when the service itself fails the last recorded lease stands in for its answer.
TEST_F(CloudTest, BotCheckAsksOnlyWhenTheCloudIsKnownAndFallsBackOnTheLease) {
  ASSERT_TRUE(secret_store_set("telegram-bot-token", "123:tok"));
  // Built the same way as the keys in the cached leases, the platform, a colon and the
  // fingerprint, so it can be used to look the lease up.
  const std::string key = bot_key("telegram", bot_fingerprint("123:tok"));
  sign_in();
  EXPECT_TRUE(cloud_bot_check(*t.core, "telegram"));
  EXPECT_EQ(fake.count("POST", "/api/agent/cloud/bots/check"), 0) << "unknown cloud: no request";

  // Known but with no leases: from here on the service is asked, and a lease found later must have
  // come from its answer.
  cloud_cache_save(*t.core->db, CloudCache{true, {}});
  FakeKestrova::Cloud cloud = fake.cloud();
  cloud.bots = Json::array({Json{{"platform", "telegram"}, {"fingerprint", bot_fingerprint("123:tok")}, {"location", "cloud"}}});
  fake.set_cloud(cloud);
  auto refused = cloud_bot_check(*t.core, "telegram");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "BOT_RUNS_IN_CLOUD");
  EXPECT_EQ(refused.error().status, 409);
  // A refusal also records where the bot runs. The 502 case further down depends on this lease, as
  // nothing else in the test writes it.
  EXPECT_EQ(cloud_cache_load(*t.core->db).leases.at(key), "cloud");

  // The service's own refusals below 500 are the answer; from 500 on the lease decides.
  for (int status : {401, 404}) {
    // The lease says "cloud" at this point, so a fallback would give BOT_RUNS_IN_CLOUD with 409.
    // Getting 401 and 404 back shows that the service's status went through unchanged.
    knob([&](auto& k) { k.bot_check_status = status; });
    auto check = cloud_bot_check(*t.core, "telegram");
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().status, status);
  }
  knob([](auto& k) { k.bot_check_status = 502; });
  // The service can't answer, so the lease recorded above decides, and it says cloud.
  EXPECT_EQ(cloud_bot_check(*t.core, "telegram").error().code, "BOT_RUNS_IN_CLOUD");
  // The same 502 with the lease turned round: now the bot may start here. This shows that the
  // lease, not the failure, makes the decision.
  cloud_cache_save(*t.core->db, CloudCache{true, {{key, "desktop"}}});
  EXPECT_TRUE(cloud_bot_check(*t.core, "telegram"));

  // An answer of "none" removes the lease.
  knob([](auto& k) { k.bot_check_status = 0; });
  // A cloud without bots replaces the earlier one, so the service no longer places this bot
  // anywhere. The "desktop" lease has to go with it, or a later outage would be decided by a stale
  // entry.
  fake.set_cloud(FakeKestrova::Cloud{});
  EXPECT_TRUE(cloud_bot_check(*t.core, "telegram"));
  EXPECT_FALSE(cloud_cache_load(*t.core->db).leases.contains(key));
}

TEST_F(CloudTest, SetBotChecksItsArgumentsAndRecordsThePlacement) {
  sign_in();
  // The three faults are told apart in order. No Telegram token is stored, yet "Cloud" with a
  // capital answers Unknown location, so the location is checked, by exact spelling, before the
  // token is looked for.
  EXPECT_EQ(cloud_set_bot(t.core, "matrix", "cloud").error().message, "Unknown platform");
  EXPECT_EQ(cloud_set_bot(t.core, "telegram", "Cloud").error().message, "Unknown location");
  EXPECT_EQ(cloud_set_bot(t.core, "telegram", "cloud").error().message, "Add the bot token first");
  ASSERT_TRUE(secret_store_set("discord-bot-token", "d-token"));
  // No status was read beforehand, so the cache starts unknown. The placement itself has to set
  // known and write the lease, otherwise the next local start wouldn't ask the service.
  auto placed = cloud_set_bot(t.core, "discord", "cloud");
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_TRUE(placed->contains("opId"));
  const CloudCache cache = cloud_cache_load(*t.core->db);
  EXPECT_TRUE(cache.known);
  EXPECT_EQ(cache.leases.at(bot_key("discord", bot_fingerprint("d-token"))), "cloud");
  // Placing the bot in the cloud also switches it off in the local settings, so that start-up here
  // doesn't run a second copy.
  EXPECT_FALSE(config_load(*t.core->db)->discord.enabled);
  ASSERT_TRUE(cloud_set_bot(t.core, "discord", "desktop"));
  // After the return the service is asked again, since the cloud is known by now, and the local
  // start is allowed.
  EXPECT_TRUE(cloud_bot_check(*t.core, "discord"));
}

TEST_F(CloudTest, ControlCommandsReadTheInstanceAndRefuseWhatTheyMustNotOpen) {
  std::vector<std::string> opened;
  // Collects the addresses and opens no browser. The list lets the test see what was opened and
  // also that nothing was.
  UrlOpener opener = [&](const std::string& url) -> Result<void> {
    opened.push_back(url);
    return {};
  };
  EXPECT_EQ(cloud_status(*t.core).error().code, "NOT_SIGNED_IN");
  sign_in();
  ASSERT_TRUE(secret_store_set("telegram-bot-token", "abc"));
  auto offer = cloud_status(*t.core);
  ASSERT_TRUE(offer);
  // The ten characters are the opening brace, the quoted word "server" and the colon. The answer
  // keeps its members in insertion order, with the service's part first.
  EXPECT_EQ(json_dump(*offer).substr(0, 10), R"({"server":)");
  // Local bots are named by platform with the fingerprint of the stored token; the token itself
  // isn't in the answer.
  EXPECT_EQ((*offer)["localBots"], OrderedJson({{"telegram", bot_fingerprint("abc")}}));
  // Looking at the offer leaves the cloud unknown, so a user who has just looked doesn't make
  // later bot starts depend on the service.
  EXPECT_FALSE(cloud_cache_load(*t.core->db).known);

  ASSERT_TRUE(cloud_checkout(*t.core, opener));
  EXPECT_EQ(opened, std::vector<std::string>{"https://pay.example.test/session"});
  // The checkout does mark the cloud as known, and from then on bot checks go to the service.
  EXPECT_TRUE(cloud_cache_load(*t.core->db).known);
  auto running = cloud_status(*t.core);
  EXPECT_EQ((*running)["server"]["instance"]["state"], "running");

  // Only https addresses are opened; anything else counts as no address.
  for (const char* url : {"http://pay.example.test/", "file:///etc/passwd", "javascript:alert(1)"}) {
    knob([&](auto& k) { k.page_url = url; });
    EXPECT_EQ(cloud_portal(*t.core, opener).error().message, "no portal url") << url;
    EXPECT_EQ(cloud_checkout(*t.core, opener).error().message, "no checkout url") << url;
  }
  // The one address is from the successful checkout above. The six refused calls, two for each of
  // three addresses, added none.
  EXPECT_EQ(opened.size(), 1u);
  knob([](auto& k) { k.page_url = "https://pay.example.test/portal"; });
  // A failing opener gets a code of its own while its message is kept, so the user sees why the
  // browser didn't open.
  auto failing = cloud_portal(*t.core, [](const std::string&) -> Result<void> { return fail_internal("no opener"); });
  EXPECT_EQ(failing.error().code, "BROWSER_OPEN_FAILED");
  EXPECT_EQ(failing.error().message, "no opener");

  // Actions are matched exactly, without trimming or folding case, and a wrong one is refused
  // before a request goes out, which the count of zero confirms.
  EXPECT_EQ(cloud_power(*t.core, "Stop").error().message, "Unknown action");
  EXPECT_EQ(cloud_power(*t.core, " stop").error().message, "Unknown action");
  EXPECT_EQ(fake.count("POST", "/api/agent/cloud/power"), 0);
  ASSERT_TRUE(cloud_power(*t.core, "stop"));
  EXPECT_EQ(fake.cloud().state, "stopped");
  auto logs = cloud_logs(*t.core, 0);
  ASSERT_TRUE(logs);
  EXPECT_EQ((*logs)["lines"].size(), 1u);
  // The position goes to the service as given, even when it is 0.
  EXPECT_EQ(fake.server.requests().back().target, "/api/agent/cloud/logs?after=0");
  // The number is the last position already seen: after 0 the one line comes, after 1 there is
  // nothing new.
  EXPECT_EQ((*cloud_logs(*t.core, 1))["lines"].size(), 0u);
}

TEST_F(CloudTest, MoveSealsTheStateAndThePullBackBringsItHome) {
  sign_in();
  ASSERT_TRUE(db_agent_upsert(*t.core->db, agent(kAgentId, 0)));
  agent_dirs_ensure(t.core->workspace_dir, kAgentId);
  std::ofstream(agent_knowledge_dir(t.core->workspace_dir, kAgentId) / "notes.md") << "knowledge";
  // One byte more than 2 MiB: 2 × 1,048,576 is 2,097,152. The file is expected to be missing from
  // the bundle, while the move itself still succeeds.
  std::ofstream(agent_knowledge_dir(t.core->workspace_dir, kAgentId) / "big.bin") << std::string(2'097'153, 'x');
  ASSERT_TRUE(db_memory_insert(*t.core->db, "user", "likes tea"));
  Session s;
  s.id = "sess-1";
  s.title = "First";
  s.engine = "native";
  s.agent_id = "no-such-agent";  // an orphan: it goes to the first agent on the way back
  ASSERT_TRUE(db_session_insert(*t.core->db, s));
  ASSERT_TRUE(db_message_insert(*t.core->db, "sess-1", "user", "hello", Json{{"k", 1}}));
  // A second session whose rows lie between the first one's, and a stored payload that is not JSON.
  Session later = s;
  // Inserted as a separate session with a message of its own, so the export has to sort message
  // rows by session and can't rely on them lying next to each other.
  later.id = "sess-0";
  later.updated_at = 5;
  ASSERT_TRUE(db_session_insert(*t.core->db, later));
  ASSERT_TRUE(db_message_insert(*t.core->db, "sess-0", "user", "other", Json::array({1, "x"})));
  {
    auto conn = *db_lock(*t.core->db);
    // db_message_insert takes a parsed value and so can't store broken text; the cut-off payload
    // has to be written with plain SQL.
    ASSERT_TRUE(db_exec(conn, "INSERT INTO messages(session_id, role, content, payload, created_at) "
                              "VALUES ('sess-1', 'assistant', 'reply', '{\"k\": ', 7)"));
    // Two hundred nested lists are well-formed JSON, so this row tests the depth limit on its own,
    // apart from the syntax fault in the row before it.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    ASSERT_TRUE(db_exec(conn, "INSERT INTO messages(session_id, role, content, payload, created_at) "
                              "VALUES ('sess-1', 'assistant', 'deep', '" + deep + "', 8)"));
  }
  ASSERT_TRUE(secret_store_set("anthropic-api-key", "sk-test"));
  ASSERT_TRUE(secret_store_set("telegram-bot-token", "123:tok"));

  // Everything is selected and one bot named, so the state is sealed and uploaded, the completion
  // hands the bot over, and the local bot is turned off.
  auto moved = cloud_move(t.core, move_all({"telegram"}));
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_TRUE(moved->contains("opId"));
  const FakeKestrova::Cloud cloud = fake.cloud();
  // The completion names the bot by platform and fingerprint. The token travels inside the sealed
  // bundle with the other secrets.
  EXPECT_EQ(cloud.last_complete["bots"],
            Json::array({Json{{"fingerprint", bot_fingerprint("123:tok")}, {"platform", "telegram"}}}));
  EXPECT_EQ(cloud.last_complete["timezone"], "Europe/Oslo");
  const std::string sealed = *storage.object(cloud.last_upload);
  // The uploaded object is opened with the key given at completion. Reading it proves that the two
  // belong together, without which the hosted side couldn't open the upload.
  const Bundle sent = *bundle_parse(*bundle_open(sealed, *bundle_key_read(Json(cloud.last_key))));
  EXPECT_EQ(sent.version, 1u);
  EXPECT_EQ(sent.secrets->at("anthropic-api-key"), "sk-test");
  EXPECT_FALSE(sent.secrets->contains("refresh-token")) << "the account's own token never leaves";
  ASSERT_EQ(sent.agents->size(), 1u);
  // The small file is there and the one over 2 MiB isn't.
  EXPECT_EQ((*sent.agents)[0].knowledge,
            (std::vector<std::pair<std::string, std::string>>{{"notes.md", "knowledge"}}));
  ASSERT_EQ(sent.sessions->size(), 2u);
  // The order of sessions in the bundle isn't part of the test, so the two are told apart by id.
  const SessionEntry& first = (*sent.sessions)[0].session.id == "sess-1" ? (*sent.sessions)[0] : (*sent.sessions)[1];
  const SessionEntry& other = (*sent.sessions)[0].session.id == "sess-1" ? (*sent.sessions)[1] : (*sent.sessions)[0];
  // Three rows of this session: the normal one, the cut-off payload and the deep one. A payload
  // that can't be read costs the payload, not the message, whose role and content still travel.
  ASSERT_EQ(first.messages.size(), 3u);
  EXPECT_EQ(first.messages[0].payload, Json({{"k", 1}}));
  EXPECT_EQ(first.messages[1].content, "reply");
  EXPECT_FALSE(first.messages[1].payload) << "a stored payload that is not JSON goes as none";
  EXPECT_FALSE(first.messages[2].payload) << "nor one nested deeper than a stored row is read";
  ASSERT_EQ(other.messages.size(), 1u);
  EXPECT_EQ(other.messages[0].payload, Json::array({1, "x"}));

  // The moved bot now runs in the cloud: a local start is refused.
  EXPECT_EQ(bot_start_async(t.core, "telegram").error().code, "BOT_RUNS_IN_CLOUD");
  // The cached lease blocks a start on request; this switch keeps the bot from being started at
  // start-up.
  EXPECT_FALSE(config_load(*t.core->db)->telegram.enabled);

  // A saved copy leaves the secrets out and is the owner's alone.
  const std::filesystem::path copy = t.dir.path() / "copy.json";
  // A file already stands at the target, so the export has to replace all of its text and also end
  // with mode 0600 whatever mode the old file had.
  std::ofstream(copy) << "old content that is longer than nothing";
  ASSERT_TRUE(cloud_save_export(*t.core, copy.string()));
  struct stat info{};
  ASSERT_EQ(::stat(copy.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(copy);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("sk-test"), std::string::npos);
  // The secrets member is written as null and not left out, in a file indented by two spaces.
  EXPECT_NE(text.find("\n  \"secrets\": null,\n"), std::string::npos);
  // Missing parent folders aren't created; the export fails instead.
  EXPECT_EQ(cloud_save_export(*t.core, (t.dir.path() / "missing" / "c.json").string()).error().code, "INTERNAL");

  // Pull back into an empty data folder: everything counted, orphans go to the first agent.
  TestCore home;
  // The second core shares the first one's remote, so it is signed in to the same fake while its
  // database and workspace are empty.
  home.core->remote = t.core->remote;
  auto pulled = cloud_pull_back(*home.core);
  ASSERT_TRUE(pulled) << pulled.error().message;
  // The counts follow from what was moved: two sessions with three and one messages make 4, plus
  // one memory and one agent. The secrets stay at 0.
  EXPECT_EQ(json_dump(pull_back_result_json(*pulled)),
            R"({"config":false,"memoriesAdded":1,"skillsWritten":0,"schedules":0,"allowedUsers":0,)"
            R"("secrets":0,"sessions":2,"agents":1,"messagesAdded":4})");
  // The session left with an agent id that exists nowhere; it now belongs to the first agent of
  // the bundle.
  EXPECT_EQ((*db_session_get(*home.core->db, "sess-1"))->agent_id, kAgentId);
  EXPECT_EQ((*db_messages_list(*home.core->db, "sess-1")).size(), 3u);
  std::ifstream notes(agent_knowledge_dir(home.core->workspace_dir, kAgentId) / "notes.md");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(notes)), {}), "knowledge");
  // A second pull back takes over nothing that came already.
  auto again = cloud_pull_back(*home.core);
  ASSERT_TRUE(again);
  // Sums are enough here, since the counts can't be negative: a total of 0 means that each of the
  // three is 0.
  EXPECT_EQ(again->memories_added + again->sessions + again->agents, 0u);
}

// A move takes the running bot down before the data goes out. Whatever fails after that has to
// bring it back, or the user would be left with the bot running nowhere.
TEST_F(CloudTest, AFailedHandOverStartsTheRunningBotAgain) {
  sign_in();
  FakeTelegram telegram;
  endpoint_override("telegram", telegram.base_url());
  telegram.set_hold(std::chrono::minutes(2));
  ASSERT_TRUE(secret_store_set("telegram-bot-token", telegram.token()));
  ASSERT_TRUE(gateway_start(t.core, "telegram"));
  auto running = [&] { return gateway_status_list(*t.core)[0].running; };
  // At most 500 waits of 10 ms, about five seconds. The start happens in the background, so the
  // state is polled and not read once.
  for (int i = 0; i < 500 && !running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(running());

  const std::string origin = storage.base_url();
  struct Case {
    std::string upload_url;
    // 0 leaves the fake storage at its normal answers; another value is answered in place of them.
    int storage_status;
    std::string code;
    std::string message;
  };
  // The first three addresses fail storage_address_allowed, each for its own reason: dropping the
  // five characters "https" and putting "http" gives the wrong scheme, the next has another host
  // and port, and the third starts with the right origin but goes on with "x" where a "/" must
  // stand. The last, empty, leaves the fake's own address in use, so the upload goes out and the
  // storage refuses it.
  const Case cases[] = {
      {"http" + origin.substr(5) + "/b/x", 0, "BAD_UPLOAD_URL", "Unexpected upload address"},
      {"https://127.0.0.2:1/b/x", 0, "BAD_UPLOAD_URL", "Unexpected upload address"},
      {origin + "x/b", 0, "BAD_UPLOAD_URL", "Unexpected upload address"},
      {"", 403, "UPLOAD_FAILED", "Upload failed (403 Forbidden)"},
  };
  for (const Case& c : cases) {
    knob([&](auto& k) { k.upload_url = c.upload_url; });
    storage.set_status(c.storage_status);
    auto moved = cloud_move(t.core, move_all({"telegram"}));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, c.code);
    // For the last case status_text puts the number and the reason phrase together, giving "403
    // Forbidden" inside the brackets.
    EXPECT_EQ(moved.error().message, c.message);
    EXPECT_EQ(moved.error().status, 502);
    // The bot has to be up again before the next case, which needs a running bot to hand over.
    for (int i = 0; i < 500 && !running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(running()) << c.message;
    // A move that failed before completion placed nothing, so the cloud stays unknown.
    EXPECT_FALSE(cloud_cache_load(*t.core->db).known);
  }
  // Nothing was stored in any of the four cases: three didn't get as far as the storage, and the
  // fourth was refused there.
  EXPECT_EQ(storage.uploads(), 0);
  gateway_stop(*t.core, "telegram");
  // Background tasks work with the core and the fakes, so they have to end before those are
  // destroyed.
  EXPECT_TRUE(tasks_wait_idle(std::chrono::seconds(20)));
}

TEST_F(CloudTest, MoveRefusesBotsWithoutATokenBeforeAnythingChanges) {
  sign_in();
  auto moved = cloud_move(t.core, move_all({"telegram"}));
  EXPECT_EQ(moved.error().message, "Add the telegram bot token first");
  EXPECT_EQ(cloud_move(t.core, move_all({"matrix"})).error().message, "Unknown platform");
  // The token and platform checks come before the first request of the move, so a refused one
  // leaves no started upload at the service.
  EXPECT_EQ(fake.count("POST", "/api/agent/cloud/bundle/init"), 0);
}

// Checks the exact error texts, positions included, since the caller sees them as part of the
// command's answer.
TEST(MoveInputRead, FormsAndFaults) {
  struct Case {
    const char* text;
    const char* error;  // empty: read
  };
  // Columns count from 1. In the row without a time zone the 26th character is the closing brace,
  // where the lack becomes certain. A repeated key is reported just past its closing quote: the
  // second "bots" ends at 49, giving 50. With eight flags the column is that of the comma after
  // the seventh. Unknown members are skipped whatever they hold, as "x" and "extra" show.
  const Case cases[] = {
      {R"({"selection":{"config":true,"x":1},"bots":["telegram"],"timezone":"UTC","extra":[1,1]})", ""},
      {R"([[true,false],["discord"],"UTC"])", ""},
      {R"({"selection":{},"bots":[]})", "missing field `timezone` at line 1 column 26"},
      {R"({"selection":{},"bots":[],"timezone":"UTC","bots":["telegram"]})", "duplicate field `bots` at line 1 column 50"},
      {R"({"selection":{"sessions":true,"sessions":false},"bots":[],"timezone":"UTC"})",
       "duplicate field `sessions` at line 1 column 41"},
      {R"({"selection":{"config":"yes"},"bots":[],"timezone":"UTC"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 28"},
      {R"({"selection":[true,true,true,true,true,true,true,true],"bots":[],"timezone":"UTC"})",
       "trailing characters at line 1 column 49"},
      {R"([{},[]])", "invalid length 2, expected struct MoveInput with 3 elements at line 1 column 7"},
      {R"("move")", "invalid type: string \"move\", expected struct MoveInput at line 1 column 6"},
      {R"({"selection":{},"bots":[3],"timezone":"UTC"})", "invalid type: integer `3`, expected a string at line 1 column 25"},
  };
  for (const Case& c : cases) {
    auto input = move_input_read(c.text);
    if (!*c.error) {
      ASSERT_TRUE(input) << c.text << ": " << input.error();
      // These three checks serve both readable rows, which is why each sets the config flag,
      // leaves sessions off and names one bot.
      EXPECT_TRUE(input->selection.config) << c.text;
      EXPECT_FALSE(input->selection.sessions) << c.text;
      EXPECT_EQ(input->bots.size(), 1u) << c.text;
      continue;
    }
    ASSERT_FALSE(input) << c.text;
    EXPECT_EQ(input.error(), c.error) << c.text;
  }
}

// Parsed arguments can't show a repeat, because parsing has already dropped one of the two. The
// request's own text therefore has to travel with the call, and these calls take the full path
// from text to answer.
TEST(MoveInputRead, ARepeatInsideTheCallTextRefusesTheCommandBeforeItRuns) {
  TestCore t;
  auto call = [&](const std::string& text) {
    auto request = call_request_parse(text);
    std::promise<Outcome> answer;
    // The callback holds the promise by reference, which works because the lambda waits for the
    // outcome before it returns. No window is given to the host.
    ipc_handle(DispatchHost{t.core, nullptr}, Call{request->cmd, request->args,
                                                   [&answer](Outcome outcome) { answer.set_value(std::move(outcome)); },
                                                   request->text});
    return answer.get_future().get();
  };
  const Outcome refused = call(
      R"({"id":1,"cmd":"cloud_move","args":{"input":{"selection":{"bots":false,"bots":true},"bots":[],"timezone":"UTC"}}})");
  ASSERT_FALSE(refused);
  // The column is counted inside the value of "input", not in the whole call: the second "bots" in
  // the selection ends at column 33, giving 34.
  EXPECT_EQ(refused.error(), "invalid args `input` for command `cloud_move`: duplicate field `bots` at line 1 column 34");
  // Of two "input" members the later counts, as in the parsed arguments; the call then goes as far as
  // the sign-in check.
  const Outcome later = call(
      R"({"id":2,"cmd":"cloud_move","args":{"input":{"bots":[],"bots":[]},"input":{"selection":{},"bots":[],"timezone":"UTC"}}})");
  ASSERT_FALSE(later);
  // The first "input" has a repeat, but it isn't the one that counts, so it causes no error.
  // Reaching NOT_SIGNED_IN shows that the arguments were accepted.
  EXPECT_EQ(later.error()["code"], "NOT_SIGNED_IN");
}

// Walks the pull back through its checks in turn: there is an export, its key is well formed, its
// address is allowed, the download works, the bundle opens, and its version and ids are
// acceptable.
TEST_F(CloudTest, ExportDownloadChecksAddressKeyAndSize) {
  sign_in();
  const Aes256Key key{};
  const std::string origin = storage.base_url();
  storage.put_object("/e/good", *bundle_seal(R"({"version":1})", key));
  // Sealed with a different key from the one the service will name, so the download succeeds and
  // the opening fails.
  storage.put_object("/e/other-key", *bundle_seal(R"({"version":1})", Aes256Key{1}));
  storage.put_object("/e/version", *bundle_seal(R"({"version":2})", key));
  // The bad agent comes with a memory that is perfectly good. It must not arrive, which requires
  // the ids to be checked before anything is merged; an id is used as a folder name, so "../x"
  // would point outside the agents' folder.
  storage.put_object("/e/bad-agent", *bundle_seal(
      R"({"version":1,"agents":[{"agent":{"id":"../x","name":"n","description":"","instructions":"",)"
      R"("color":"","priority":[],"permissionMode":"m","sort":0,"createdAt":0,"updatedAt":0}}],)"
      R"("memories":[{"target":"user","content":"should not land","updatedAt":0}]})", key));
  const std::string hex = bundle_key_hex(key);
  // The instance has no export yet: there is none to pull back.
  auto none = cloud_pull_back(*t.core);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status, 404);
  FakeKestrova::Cloud instance = fake.cloud();
  // With an export present, the address and key set in the knobs below come into play; without one
  // the answer stays 404.
  instance.has_export = true;
  fake.set_cloud(instance);
  struct Case {
    std::string url;
    std::string key_hex;
    std::string code;
    std::string message;
  };
  // The short key has a good address beside it, so its error can't come from the address. Dropping
  // one digit makes the length odd, and the key is refused as "Bad key".
  const Case cases[] = {
      {origin + "/e/good", hex.substr(1), "VALIDATION_ERROR", "Bad key"},
      {"http" + origin.substr(5) + "/e/good", hex, "BAD_DOWNLOAD_URL", "Unexpected download address"},
      {origin + "/e/none", hex, "DOWNLOAD_FAILED", "Download failed (404 Not Found)"},
      {origin + "/e/other-key", hex, "VALIDATION_ERROR", "The bundle key does not match"},
      {origin + "/e/version", hex, "VALIDATION_ERROR", "Unsupported bundle version 2"},
      {origin + "/e/bad-agent", hex, "VALIDATION_ERROR", "The bundle names an agent with an invalid id \"../x\""},
  };
  for (const Case& c : cases) {
    knob([&](auto& k) {
      k.export_url = c.url;
      k.export_key = c.key_hex;
    });
    auto pulled = cloud_pull_back(*t.core);
    ASSERT_FALSE(pulled) << c.message;
    EXPECT_EQ(pulled.error().code, c.code) << c.message;
    EXPECT_EQ(pulled.error().message, c.message);
  }
  EXPECT_TRUE(db_memories_list(*t.core->db)->empty()) << "a refused bundle writes nothing";
  // Just the address changes. The key left by the last case is the proper one, so this pull back
  // succeeds and shows that the refusals above weren't caused by the setup.
  knob([&](auto& k) { k.export_url = origin + "/e/good"; });
  EXPECT_TRUE(cloud_pull_back(*t.core));
}

// The limit is inclusive: 1001 bytes fail against a limit of 1000 and pass against 1001. The
// client's TOO_LARGE becomes DOWNLOAD_FAILED with status 502 and a message that names the limit.
TEST(StorageDownload, StopsPastTheBundleLimit) {
  TestPki ca;
  TrustOnly trust{ca.ca_file};
  FakeStorage storage{ca.files.cert_file, ca.files.key_file};
  storage.put_object("/big", std::string(1001, 'x'));
  auto big = storage_download(storage.base_url() + "/big", 1000);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, "DOWNLOAD_FAILED");
  EXPECT_EQ(big.error().status, 502);
  EXPECT_EQ(big.error().message, "The export is larger than 1000 bytes, more than a cloud bundle can be");
  EXPECT_EQ(storage_download(storage.base_url() + "/big", 1001)->size(), 1001u);
}

TEST(PullBack, MergeRulesForMemoriesSkillsAndKnowledgeNames) {
  TestCore t;
  // Stored before the merge, so the bundle's identical "user" entry meets an existing one.
  ASSERT_TRUE(db_memory_insert(*t.core->db, "user", "same"));
  Bundle b;
  b.version = 1;
  b.memories = std::vector<MemoryEntry>{{"user", "same", 0},  {"User", "x", 0}, {"other", "x", 0},
                                        {"memory", "   ", 0}, {"user", "same ", 0}, {"memory", "dup", 0},
                                        {"memory", "dup", 0}};
  b.skills = std::vector<SkillBundleEntry>{{"Bad Name", "x", 9}, {"plain", "Do it.", 9},
                                           {"fm", "---\nname: fm\ndescription: From front matter\n---\nBody", 9}};
  Agent a;
  a.id = kAgentId;
  a.name = "A";
  b.agents = std::vector<AgentEntry>{{a, {{"", "empty name"}, {".hidden", "h"}, {"a/b", "x"}, {"c:d", "x"}, {"ok.md", "fine"}}}};
  auto applied = bundle_apply(*t.core, b);
  ASSERT_TRUE(applied) << applied.error().message;
  // Seven entries went in and three count as added. The other four are passed over without failing
  // the merge.
  EXPECT_EQ(applied->memories_added, 3u);
  // Two of the three skills are written, one with front matter and one without it.
  EXPECT_EQ(applied->skills_written, 2u);
  EXPECT_EQ(applied->agents, 1u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(agent_knowledge_dir(t.core->workspace_dir, kAgentId)))
    names.push_back(entry.path().filename().string());
  // Of five knowledge names just "ok.md" reaches the folder: the empty name, the hidden one, and
  // those with a slash or a colon are skipped, and the merge still succeeds.
  EXPECT_EQ(names, std::vector<std::string>{"ok.md"});
  // The same skills again: the local copies are as new as the bundle's, so none is written.
  b.memories.reset();
  // The time of 0 is older than the copy just written, so the local skill stays. The memories were
  // dropped from the bundle first; an absent section is simply not merged.
  b.skills = std::vector<SkillBundleEntry>{{"plain", "Do it.", 0}};
  EXPECT_EQ(bundle_apply(*t.core, b)->skills_written, 0u);
}

// Messages have no id shared by both sides, so the merge has to recognise those it already has by
// what they hold. The test runs for two session origins, because both kinds must gain their new
// messages.
TEST(PullBack, AConversationContinuedInTheCloudGetsItsNewMessagesOnce) {
  TestCore t;
  Bundle b;
  b.version = 1;
  b.sessions.emplace();
  for (const char* origin : {"desktop", "telegram"}) {
    Session s;
    s.id = std::string("s-") + origin;
    s.title = origin;
    s.engine = "native";
    s.origin = origin;
    ASSERT_TRUE(db_session_insert(*t.core->db, s));
    ASSERT_TRUE(db_message_insert(*t.core->db, s.id, "user", "hello", std::nullopt));
    // The payload has two keys given out of order, so an already stored message must be recognised
    // after its payload has been through the database.
    ASSERT_TRUE(db_message_insert(*t.core->db, s.id, "assistant", "hi", Json{{"b", 1}, {"a", 2}}));
    // The bundle holds what was moved and two messages the hosted instance added, one of them equal in
    // text to a moved one but written later.
    SessionEntry entry{s, {}};
    // Read back from the database so that the bundle carries the very times the rows were stored
    // with; times made up here would make the moved messages look new.
    const std::vector<StoredMessage> moved = *db_messages_list(*t.core->db, s.id);
    for (const StoredMessage& m : moved)
      entry.messages.push_back(MessageEntry{m.role, m.content, m.payload, m.created_at, std::nullopt});
    // Same role and text as the first message, with another time. Comparing by text alone would
    // lose it.
    entry.messages.push_back(MessageEntry{"user", "hello", std::nullopt, 9'000'000'000'000, std::nullopt});
    entry.messages.push_back(MessageEntry{"assistant", "from the cloud", Json{{"k", "v"}}, 9'000'000'000'001, std::nullopt});
    b.sessions->push_back(std::move(entry));
  }
  auto first = bundle_apply(*t.core, b);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->sessions, 2u);
  // Two sessions with two new messages each make 4. The four messages that were moved out aren't
  // counted.
  EXPECT_EQ(first->messages_added, 4u);
  EXPECT_EQ(pull_back_result_json(*first)["messagesAdded"], 4) << "the answer says how many messages were merged";
  for (const char* id : {"s-desktop", "s-telegram"}) {
    const std::vector<StoredMessage> stored = *db_messages_list(*t.core->db, id);
    ASSERT_EQ(stored.size(), 4u) << id;
    // New messages stand after the two old ones, in the order of the bundle.
    EXPECT_EQ(stored[2].content, "hello");
    EXPECT_EQ(stored[2].created_at, 9'000'000'000'000);
    EXPECT_EQ(stored[3].content, "from the cloud");
    EXPECT_EQ(stored[3].payload, (Json{{"k", "v"}}));
  }
  // The same export again adds nothing.
  auto second = bundle_apply(*t.core, b);
  ASSERT_TRUE(second) << second.error().message;
  // A session that gains nothing isn't counted, so the second run reports 0 sessions though both
  // are in the bundle.
  EXPECT_EQ(second->sessions, 0u);
  EXPECT_EQ(second->messages_added, 0u);
  EXPECT_EQ(db_messages_list(*t.core->db, "s-telegram")->size(), 4u);
}

// Names from a bundle become file names here, so a name that could leave the folder or can't exist
// as a file is skipped. A skipped name doesn't make the merge fail; it is listed in the result.
TEST(PullBack, KnowledgeFilesThatCannotBeWrittenAreSkippedAndTheRestArrive) {
  TestCore t;
  const std::filesystem::path agents_root = agent_knowledge_dir(t.core->workspace_dir, kAgentId).parent_path().parent_path();
  struct Case {
    std::string name;
    bool written;
  };
  // 255 and 256 characters stand on either side of the file-name limit. The name with a NUL inside
  // needs its length spelled out (3 + 1 + 8 = 12), or the string would end at "cut". Spaces and
  // brackets are ordinary characters and pass.
  const std::vector<Case> cases = {
      {"good.md", true},
      {std::string(255, 'n'), true},
      {std::string(256, 'n'), false},       // over the file-name limit
      {std::string("cut\0short.md", 12), false},
      {"../escape.md", false},
      {"..", false},
      {".", false},
      {"a/../../b.md", false},
      {"/etc/absolute.md", false},
      {"back\\slash.md", false},
      {"notes (2).md", true},
  };
  Agent a;
  a.id = kAgentId;
  a.name = "A";
  AgentEntry entry{a, {}};
  for (const Case& c : cases) entry.knowledge.emplace_back(c.name, "text of " + c.name);
  Bundle b;
  b.version = 1;
  b.agents = std::vector<AgentEntry>{entry};
  auto applied = bundle_apply(*t.core, b);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(applied->agents, 1u);
  const std::filesystem::path folder = agent_knowledge_dir(t.core->workspace_dir, kAgentId);
  // A set, because a folder is listed in no particular order.
  std::set<std::string> expected;
  for (const Case& c : cases)
    if (c.written) expected.insert(c.name);
  std::set<std::string> names;
  for (const auto& file : std::filesystem::directory_iterator(folder)) names.insert(file.path().filename().string());
  EXPECT_EQ(names, expected);
  // Eleven names less the three that are written leave eight skipped, so each refused name is
  // reported.
  EXPECT_EQ(applied->skipped.size(), cases.size() - expected.size());
  // Nothing landed beside the knowledge folder or above the agents' folder.
  EXPECT_FALSE(std::filesystem::exists(folder.parent_path() / "escape.md"));
  // "cut" is what the NUL name would become if it were handed on as a C string. It is looked for
  // both beside the knowledge folder and inside it.
  EXPECT_FALSE(std::filesystem::exists(folder.parent_path() / "cut"));
  EXPECT_FALSE(std::filesystem::exists(folder / "cut"));
  EXPECT_FALSE(std::filesystem::exists(agents_root / "b.md"));
}

// A file that cannot be written does not keep the other files or sections away, and the pull back does
// not answer success for it: it fails by the files' names once the rest is merged.
TEST(PullBack, AFileThatCannotBeWrittenFailsByNameAfterTheRestIsMerged) {
  TestCore t;
  Agent a;
  a.id = kAgentId;
  a.name = "A";
  // A folder stands where one file should go: that file fails, the next one is still written.
  agent_dirs_ensure(t.core->workspace_dir, kAgentId);
  const std::filesystem::path folder = agent_knowledge_dir(t.core->workspace_dir, kAgentId);
  std::filesystem::create_directory(folder / "taken.md");
  // A link in the folder is not followed out of it.
  const std::filesystem::path outside = t.core->workspace_dir / "outside.md";
  // The link's target doesn't exist yet. A write that followed the link would create it, so the
  // check that it is still absent at the end is enough.
  std::filesystem::create_symlink(outside, folder / "link.md");
  Bundle b;
  b.version = 1;
  b.agents = std::vector<AgentEntry>{{a, {{"taken.md", "x"}, {"link.md", "y"}, {"after.md", "z"}}}};
  // The sections merged after the agents still arrive.
  b.memories = std::vector<MemoryEntry>{{"memory", "likes tea", 1}};
  // The sessions come from the same bundle as the failing files; finding the message stored
  // afterwards shows that the failure didn't stop the merge.
  Session session{.id = "s-cloud", .title = "From the cloud", .engine = "openai", .created_at = 1, .updated_at = 1};
  b.sessions = std::vector<SessionEntry>{{session, {MessageEntry{"user", "hello", std::nullopt, 1, std::nullopt}}}};
  auto applied = bundle_apply(*t.core, b);
  // The command fails, naming the files it could not write, and keeps all it merged.
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().code, "INTERNAL");
  EXPECT_EQ(applied.error().status, 500);
  // Names are looked for with their quotes, as the message writes them.
  for (const char* name : {"\"taken.md\"", "\"link.md\""})
    EXPECT_NE(applied.error().message.find(name), std::string::npos) << applied.error().message;
  EXPECT_EQ(applied.error().message.find("after.md"), std::string::npos) << "a written file is not named";
  EXPECT_TRUE(db_agent_get(*t.core->db, kAgentId)->has_value()) << "the agent arrived";
  EXPECT_EQ(db_memories_list(*t.core->db)->size(), 1u);
  EXPECT_EQ(db_messages_list(*t.core->db, "s-cloud")->size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(outside));
  std::ifstream after(folder / "after.md");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), {}), "z");
}

// A pull back killed while it wrote an agent's knowledge files: the agent is here with some files, one of
// them cut short, the rest missing. The retried pull back brings every missing and incomplete file, keeps
// a file changed here since, and leaves nothing else in the folder.
TEST(PullBack, ARetryAfterAKillBringsEveryMissingOrCutFile) {
  TestCore t;
  Agent a;
  a.id = kAgentId;
  a.name = "A";
  AgentEntry entry{a, {}};
  // Eighty files, "note-00.md" to "note-79.md", each with its own number in the text, so a file
  // written under the wrong name would be noticed.
  for (int i = 0; i < 80; ++i)
    entry.knowledge.emplace_back(fmt::format("note-{:02}.md", i), fmt::format("note {} {}", i, std::string(4000, 'k')));
  Bundle b;
  b.version = 1;
  b.agents = std::vector<AgentEntry>{entry};

  // What the killed pull back left: the agent's row, three whole files, the fourth cut short.
  ASSERT_TRUE(db_agent_upsert(*t.core->db, a));
  agent_dirs_ensure(t.core->workspace_dir, kAgentId);
  const std::filesystem::path folder = agent_knowledge_dir(t.core->workspace_dir, kAgentId);
  auto put = [&](const std::string& name, const std::string& text) { std::ofstream(folder / name) << text; };
  for (int i = 0; i < 3; ++i) put(entry.knowledge[i].first, entry.knowledge[i].second);
  // The cut file holds the first 1000 characters of the bundle's text, so it is a true beginning
  // of it. The user's file below differs from the start. The first has to be completed and the
  // second left alone.
  put(entry.knowledge[3].first, entry.knowledge[3].second.substr(0, 1000));
  // One file the user has since rewritten here.
  put(entry.knowledge[10].first, "my own notes");

  auto applied = bundle_apply(*t.core, b);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(applied->agents, 0u) << "the agent was already here";
  // A missing file reads as empty text, so the comparison below catches absent files as well as
  // wrong ones.
  auto read = [&](const std::string& name) {
    std::ifstream in(folder / name);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  for (std::size_t i = 0; i < entry.knowledge.size(); ++i)
    EXPECT_EQ(read(entry.knowledge[i].first), i == 10 ? "my own notes" : entry.knowledge[i].second)
        << entry.knowledge[i].first;
  // Exactly 80 entries: the bundle's own files and no leftovers among them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 80);
  // Temporary files are looked for in the agent's folder, one level above the knowledge folder
  // whose entries were just counted.
  for (const auto& item : std::filesystem::directory_iterator(folder.parent_path()))
    EXPECT_FALSE(item.path().filename().string().starts_with(".pull-back-")) << "no temporary file stays";

  // An agent whose row never arrived (the kill came before it) arrives whole, its files with it.
  Agent other;
  // Differs from the first agent's id in its first character, so the row is truly absent while the
  // folder already exists.
  other.id = "8f0c2a52-1111-4222-8333-444455556666";
  other.name = "B";
  agent_dirs_ensure(t.core->workspace_dir, other.id);
  const std::filesystem::path other_folder = agent_knowledge_dir(t.core->workspace_dir, other.id);
  // "hal" is the beginning of the bundle's text for this file, as a write cut short would leave
  // it.
  std::ofstream(other_folder / "x.md") << "hal";
  b.agents = std::vector<AgentEntry>{{other, {{"x.md", "half and the rest"}, {"y.md", "why"}}}};
  applied = bundle_apply(*t.core, b);
  ASSERT_TRUE(applied) << applied.error().message;
  // The agent counts as new because its row was missing; the folder that was already there doesn't
  // matter.
  EXPECT_EQ(applied->agents, 1u);
  std::ifstream x(other_folder / "x.md"), y(other_folder / "y.md");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(x)), {}), "half and the rest");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(y)), {}), "why");
}

// Tests the fake itself. The lost-answer tests depend on it treating a repeated completion as the
// same one, so that behaviour is pinned here.
TEST_F(CloudTest, TheFakeServiceTakesOnlyUploadsItHandedOutWithAProperKey) {
  sign_in();
  // Sends a completion directly, past cloud_move, so that upload ids and keys can be given that
  // the command wouldn't send.
  auto complete = [&](const std::string& upload, const std::string& key) {
    return remote_request(*t.core->remote, RemoteRequest{.method = "POST", .path = "/api/agent/cloud/bundle/complete",
                                                         .body = Json{{"bots", Json::array()}, {"keyHex", key},
                                                                      {"timezone", "UTC"}, {"uploadId", upload}}});
  };
  auto start = remote_request(*t.core->remote, RemoteRequest{.method = "POST", .path = "/api/agent/cloud/bundle/init",
                                                             .body = Json{{"bytes", 40}}});
  ASSERT_TRUE(start) << start.error().message;
  const std::string upload = start->at("uploadId").get<std::string>();
  // 64 hex digits are the 32 bytes of an AES-256 key.
  const std::string good = std::string(64, 'a');
  struct Case {
    std::string upload;
    std::string key;
  };
  // Each case has one fault: an upload that wasn't handed out, an empty one, a key of 63 or 65
  // digits, one of the right length ending in "g", which is no hex digit, and an empty key.
  for (const Case& c : {Case{"up-never", good}, Case{"", good}, Case{upload, std::string(63, 'a')},
                        Case{upload, std::string(65, 'a')}, Case{upload, std::string(63, 'a') + "g"}, Case{upload, ""}}) {
    auto refused = complete(c.upload, c.key);
    EXPECT_FALSE(refused) << c.upload << " " << c.key;
  }
  // Six refusals left no export behind, and the upload is still free for the proper completion
  // that follows.
  EXPECT_FALSE(fake.cloud().has_export);
  auto first = complete(upload, good);
  ASSERT_TRUE(first);
  EXPECT_TRUE(fake.cloud().has_export);
  // A repeat of that completion is the same completion: same answer, nothing taken twice.
  auto repeated = complete(upload, good);
  ASSERT_TRUE(repeated) << repeated.error().message;
  EXPECT_EQ(*repeated, *first);
  // One operation after two equal completions; a second would mean that the move had been taken
  // twice.
  EXPECT_EQ(fake.cloud().ops.size(), 1u);
  EXPECT_FALSE(complete(upload, std::string(64, 'b'))) << "the same upload with another key is refused";
}

// A first move whose outcome is unknown: the service may run the bot although no answer said so (every
// answer lost, or the program ended while the service held the completion). Until the service has been
// asked, no start here (the start-up's or the user's) runs the bot; once it answers, its word holds.
TEST_F(CloudTest, AMoveWhoseOutcomeIsUnknownKeepsTheBotOffHereUntilTheServiceIsAsked) {
  sign_in();
  FakeTelegram telegram;
  endpoint_override("telegram", telegram.base_url());
  telegram.set_hold(std::chrono::minutes(2));
  ASSERT_TRUE(secret_store_set("telegram-bot-token", telegram.token()));
  const std::string key = bot_key("telegram", bot_fingerprint(telegram.token()));
  auto running = [&] { return gateway_status_list(*t.core)[0].running; };
  struct Case {
    const char* name;
    int answers_lost;
    bool held;   // the completion is taken and its answer held: what a start after the program ended sees
    bool alone;  // the bot alone is placed in the cloud, not moved with the rest
  };
  const Case cases[] = {
      {"every answer lost and the placement check refused", 5, false, false},
      {"the service took the completion, its answer not yet come", 0, true, false},
      {"one bot placed, the answer lost and the placement check refused", 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts with an instance that runs no bots, and the cache is reset with it, so a
    // lease from the round before can't decide this one.
    fake.set_cloud(FakeKestrova::Cloud{.subscribed = true});
    cloud_cache_save(*t.core->db, CloudCache{});  // a first move: no placement known yet
    ASSERT_TRUE(gateway_start(t.core, "telegram"));
    for (int i = 0; i < 500 && !running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(running());
    knob([&](auto& k) {
      (c.alone ? k.place_answers_lost : k.complete_answers_lost) = c.answers_lost;
      k.complete_hold = c.held;
      // In the held case the placement check still answers normally, because the move has yet to
      // reach its completion. It is turned to 503 once the completion has been taken.
      k.bot_check_status = c.held ? 0 : 503;
    });
    // The held move doesn't return until the hold is lifted, so it needs its own thread while this
    // one tries to start the bot. In the other cases the result is simply awaited.
    auto move = std::async(std::launch::async, [&] {
      return c.alone ? cloud_set_bot(t.core, "telegram", "cloud") : cloud_move(t.core, move_all({"telegram"}));
    });
    if (c.held) {
      // Waits up to ten seconds for the fake to list the bot, which marks the moment when the
      // service has it and the answer is still outstanding.
      for (int i = 0; i < 1000 && fake.cloud().bots.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(fake.cloud().bots.size(), 1u);
      knob([](auto& k) { k.bot_check_status = 503; });
    } else {
      EXPECT_FALSE(move.get());
    }

    // The start-up path comes first and the explicit start second; the check that the bot isn't
    // running covers both.
    gateway_start_enabled(t.core);
    auto started = bot_start_async(t.core, "telegram");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, "BOT_MOVE_UNCONFIRMED");
    // Signing out means that the service can't be asked. That mustn't turn into a permission to
    // start, so the code stays the same.
    refresh_token_delete(*t.core->remote);
    EXPECT_EQ(bot_start_async(t.core, "telegram").error().code, "BOT_MOVE_UNCONFIRMED") << "signed out";
    sign_in();
    EXPECT_FALSE(running()) << "the bot never runs here while the service may run it";

    // Ends the outage and lifts the hold, so the next check gets a real answer.
    knob([](auto& k) {
      k.bot_check_status = 0;
      k.complete_hold = false;
      k.complete_answers_lost = 0;
      k.place_answers_lost = 0;
    });
    if (c.held) {
      // With its answer released, the held move ends as a normal success.
      EXPECT_TRUE(move.get());
    }
    // The code changes from unconfirmed to placed: the service has now been asked and says that it
    // runs the bot.
    EXPECT_EQ(bot_start_async(t.core, "telegram").error().code, "BOT_RUNS_IN_CLOUD");
    EXPECT_EQ(cloud_cache_load(*t.core->db).leases[key], "cloud");
    EXPECT_FALSE(running());
    gateway_stop(*t.core, "telegram");
    // The hand-over switched the bot off locally, so it is switched on again for the next round.
    ASSERT_TRUE(bot_enabled_set(*t.core, "telegram", true));
  }
  EXPECT_TRUE(tasks_wait_idle(std::chrono::seconds(20)));
}

// The completion of a move takes effect but its answer is lost on the way. The move must end with the
// bot in one place: the completion is sent again (the service takes a repeat as the same completion), and
// when no answer comes at all the service is asked where the bot runs before it starts here again.
TEST_F(CloudTest, AMoveWhoseCompletionAnswerIsLostLeavesTheBotInOnePlace) {
  sign_in();
  FakeTelegram telegram;
  endpoint_override("telegram", telegram.base_url());
  telegram.set_hold(std::chrono::minutes(2));
  ASSERT_TRUE(secret_store_set("telegram-bot-token", telegram.token()));
  const std::string key = bot_key("telegram", bot_fingerprint(telegram.token()));
  auto running = [&] { return gateway_status_list(*t.core)[0].running; };
  // The last two flags differ in one case: the service can have taken the move while the command
  // is unable to say which step to follow.
  struct Case {
    const char* name;
    int answers_lost;     // completions that take effect but answer 504
    int complete_status;  // a completion refused before it takes effect
    bool moved;           // the service took the move
    bool answered;        // the command answers the move's step, which the window follows to its end
  };
  // With one or five lost answers the command still ends with the step's id. A hundred is more
  // than it gets past, so it fails although the move took effect. The last case is the opposite: a
  // 503 before anything took effect.
  const Case cases[] = {
      {"one answer lost, the repeat answers", 1, 0, true, true},
      {"every answer lost, the service runs the bot", 5, 0, true, true},
      {"every answer lost, even after the service confirmed it", 100, 0, true, false},
      {"the service failed before taking it", 0, 503, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set_cloud(FakeKestrova::Cloud{.subscribed = true});
    cloud_cache_save(*t.core->db, CloudCache{});
    ASSERT_TRUE(gateway_start(t.core, "telegram"));
    for (int i = 0; i < 500 && !running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(running());
    knob([&](auto& k) {
      k.complete_answers_lost = c.answers_lost;
      k.complete_status = c.complete_status;
    });

    auto moved = cloud_move(t.core, move_all({"telegram"}));
    // Set back before the checks, so that the requests made from here on are answered normally.
    knob([&](auto& k) {
      k.complete_answers_lost = 0;
      k.complete_status = 0;
    });
    const Json placed = fake.cloud().bots;
    EXPECT_EQ(placed.size(), c.moved ? 1u : 0u) << placed.dump() << ": a repeated completion moves nothing twice";
    if (c.moved) {
      if (c.answered) {
        ASSERT_TRUE(moved) << moved.error().message;
        ASSERT_EQ(fake.cloud().ops.size(), 1u);
        // One operation exists, and the answer carries its id. The window can follow the move even
        // when the first answers were lost.
        EXPECT_EQ(*moved, (Json{{"opId", fake.cloud().ops.back()["id"]}})) << "the move's own step, never null";
      } else {
        ASSERT_FALSE(moved);
        // The error has to say that the cloud took the move; a plain failure would invite the user
        // to start the bot here.
        EXPECT_TRUE(moved.error().message.starts_with("The cloud took the move")) << moved.error().message;
      }
      EXPECT_FALSE(running()) << "the bot runs in the cloud only";
      // The lease is written even when the command failed, which is what keeps a later local start
      // from running a second copy.
      EXPECT_EQ(cloud_cache_load(*t.core->db).leases[key], "cloud");
      EXPECT_EQ(bot_start_async(t.core, "telegram").error().code, "BOT_RUNS_IN_CLOUD");
    } else {
      ASSERT_FALSE(moved);
      // The service's own status is passed on.
      EXPECT_EQ(moved.error().status, 503);
      for (int i = 0; i < 500 && !running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(running()) << "the service does not run it: it runs here again";
    }
    // Stops the bot for the case in which it came back, and enables it for those in which the move
    // switched it off, so each round begins alike.
    gateway_stop(*t.core, "telegram");
    ASSERT_TRUE(bot_enabled_set(*t.core, "telegram", true));
  }
  EXPECT_TRUE(tasks_wait_idle(std::chrono::seconds(20)));
}
