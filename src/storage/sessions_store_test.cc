/*
 * Exercises the session store through its public functions on a database the fixture provides:
 * round trips, ordering, search, JSON forms, damaged columns and transactions. The helpers build a
 * session with fixed values, insert it and add user messages to it; the session has to come first,
 * because a message for an unknown one is refused. Where the store could not write the state under
 * test, such as broken payload text, the tests change rows with plain SQL and then read them
 * through the store.
 */
#include "storage/sessions_store.h"

#include <functional>

#include <gtest/gtest.h>

#include "storage/store_test_db.h"

namespace {
// Leaves the other fields at their defaults, so the optionals are absent and origin is "desktop".
// updated_at is the caller's choice because the lists sort by it.
Session session_at(std::string id, std::int64_t updated_at) {
  Session s;
  s.id = std::move(id);
  // Reads s.id, as id has been moved from by now.
  s.title = "Title " + s.id;
  s.engine = "claude-code";
  s.created_at = 1;
  s.updated_at = updated_at;
  return s;
}

// Keeps the order, so one comparison checks both which sessions came back and how they were
// sorted.
std::vector<std::string> ids_of(const std::vector<Session>& sessions) {
  std::vector<std::string> ids;
  for (const Session& s : sessions) ids.push_back(s.id);
  return ids;
}

template <class T>
std::optional<std::string> code_of(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error().code.value_or("<none>");
}

class SessionsStoreTest : public StoreTestDb {
 protected:
  // ASSERT_TRUE returns from the function it stands in, which therefore must be void; a failure
  // here is recorded but does not stop the test that called insert.
  void insert(const Session& s) { ASSERT_TRUE(db_session_insert(*db, s)); }
  // Fixes the role to user and leaves the payload absent; tests that need others call
  // db_message_insert themselves.
  StoredMessage message(const std::string& session_id, const std::string& content) {
    return db_message_insert(*db, session_id, "user", content, std::nullopt).value();
  }
  // The snippets stay in rank order, and 50 is well above the number of messages these tests
  // store.
  std::vector<std::string> snippets(const std::string& query) {
    std::vector<std::string> out;
    const auto hits = db_messages_search(*db, query, 50).value();
    for (const MessageSearchHit& hit : hits) out.push_back(hit.snippet);
    return out;
  }

};
}  // namespace

// One session leaves its optionals absent and the other sets them all, so a column read into the
// wrong field shows up in the comparisons.
TEST_F(SessionsStoreTest, InsertThenGetRoundTripsAndWritesEveryKey) {
  Session bare = session_at("s1", 5);
  insert(bare);
  Session full = session_at("s2", 6);
  full.model = "opus";
  full.workdir = "/home/u/p";
  full.origin = "telegram";
  full.origin_key = "telegram:42";
  full.external_id = "ext";
  full.permission_mode = "plan";
  full.agent_id = "a1";
  insert(full);

  EXPECT_EQ(db_session_get(*db, "s1").value(), bare);
  EXPECT_EQ(db_session_get(*db, "s2").value(), full);
  EXPECT_EQ(db_session_get(*db, "nope").value(), std::nullopt);
  EXPECT_EQ(sessions_count(*db).value(), 2);
  // Compared as text, so the key order and the nulls for absent values count as well.
  EXPECT_EQ(json_dump(session_json(bare)),
            R"({"id":"s1","title":"Title s1","engine":"claude-code","model":null,"workdir":null,)"
            R"("origin":"desktop","originKey":null,"externalId":null,"permissionMode":"acceptEdits",)"
            R"("createdAt":1,"updatedAt":5,"agentId":null})");

  // Same id, other title and time: the insert must fail and the stored row must keep its first
  // values.
  Session clash = session_at("s1", 9);
  clash.title = "other";
  auto again = db_session_insert(*db, clash);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "INTERNAL");
  EXPECT_EQ(db_session_get(*db, "s1").value(), bare);
}

TEST_F(SessionsStoreTest, UpdateKeepsCreationOriginAndOriginKey) {
  Session s = session_at("s1", 5);
  s.origin = "cron";
  s.origin_key = "cron:1";
  insert(s);
  Session changed = s;
  changed.title = "New";
  changed.engine = "codex";
  changed.model = "m";
  changed.workdir = "/w";
  changed.external_id = "x";
  changed.permission_mode = "plan";
  changed.updated_at = 50;
  changed.agent_id = "a";
  // This field and the next two differ from the stored row, to show that the update ignores them.
  changed.created_at = 999;
  changed.origin = "desktop";
  changed.origin_key = std::nullopt;
  ASSERT_TRUE(db_session_update(*db, changed));
  // Updating an id that is not stored succeeds and, by the count of 1 below, adds no row.
  ASSERT_TRUE(db_session_update(*db, session_at("missing", 1)));

  Session expected = changed;
  expected.created_at = s.created_at;
  expected.origin = s.origin;
  expected.origin_key = s.origin_key;
  EXPECT_EQ(db_session_get(*db, "s1").value(), expected);
  EXPECT_EQ(sessions_count(*db).value(), 1);
}

TEST_F(SessionsStoreTest, ListsByMostRecentUpdateAndOriginKeyPicksTheNewest) {
  // The times go in as 10, 30, 20, which is sorted in neither direction, so returning the rows as
  // stored would not pass.
  for (auto [id, at] : {std::pair{"a", 10}, {"b", 30}, {"c", 20}}) {
    Session s = session_at(id, at);
    // id is a char pointer here, so one side has to be a std::string for the text to be compared.
    s.origin_key = id == std::string("a") ? "other" : "chat:1";
    insert(s);
  }
  EXPECT_EQ(ids_of(db_sessions_list(*db, 300).value()), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(ids_of(db_sessions_list(*db, 2).value()), (std::vector<std::string>{"b", "c"}));
  // b at 30 and c at 20 share this key, and the later one wins.
  EXPECT_EQ(db_session_by_origin_key(*db, "chat:1").value()->id, "b");
  EXPECT_EQ(db_session_by_origin_key(*db, "none").value(), std::nullopt);
}

TEST_F(SessionsStoreTest, MessageInsertStoresInOrderAndTouchesTheSession) {
  // This session starts behind the other; the time of its new message must pass 2000 and lift it
  // to the front.
  insert(session_at("old", 1000));
  insert(session_at("new", 2000));
  EXPECT_TRUE(db_messages_list(*db, "old").value().empty());
  EXPECT_EQ(db_message_max_id(*db, "old").value(), 0);

  const StoredMessage first = message("old", "hello");
  const Json payload = {{"blocks", Json::array({{{"t", "text"}, {"text", "hi"}}})}};
  const StoredMessage second = db_message_insert(*db, "old", "assistant", "hi", payload).value();

  // Exactly equal, as both values come from one clock reading.
  EXPECT_EQ(db_session_get(*db, "old").value()->updated_at, second.created_at);
  EXPECT_EQ(db_sessions_list(*db, 300).value().at(0).id, "old");
  EXPECT_EQ(db_message_max_id(*db, "old").value(), second.id);
  auto listed = db_messages_list(*db, "old").value();
  ASSERT_EQ(listed.size(), 2u);
  // The record the insert returned must match the one read back, id and time included.
  EXPECT_EQ(json_dump(stored_message_json(listed[0])), json_dump(stored_message_json(first)));
  EXPECT_EQ(listed[1].payload, payload);
  EXPECT_EQ(stored_message_json(listed[0])["payload"], nullptr);
  EXPECT_EQ(stored_message_json(listed[1])["payload"].dump(), R"({"blocks":[{"t":"text","text":"hi"}]})");

  // No session has this id, so the insert fails and leaves no row behind.
  auto orphan = db_message_insert(*db, "missing", "user", "x", std::nullopt);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().code, "INTERNAL");
  EXPECT_TRUE(db_messages_list(*db, "missing").value().empty());
}

TEST_F(SessionsStoreTest, PayloadThatIsNotJsonReadsAsAbsent) {
  insert(session_at("s", 1));
  message("s", "x");
  // The second text is well formed but 10000 arrays deep, which goes past the nesting limit.
  for (const std::string& stored : {std::string("{broken"), std::string(10000, '[') + std::string(10000, ']')}) {
    exec("UPDATE messages SET payload = '" + stored + "'");
    auto listed = db_messages_list(*db, "s").value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].payload, std::nullopt) << "neither broken nor too deeply nested JSON is read";
    EXPECT_EQ(stored_message_json(listed[0])["payload"], nullptr);
  }
}

// Stores one row per payload and compares the list written straight from the rows with the one
// built from records, so a difference in how the two judge a payload fails the test.
TEST_F(SessionsStoreTest, TheListAsTextReadsAsTheRecords) {
  insert(session_at("s", 1));
  insert(session_at("other", 1));
  message("other", "not listed");
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const char* const payloads[] = {
      nullptr,
      R"({"blocks":[{"t":"tool_use","id":"u1","name":"read_file","input":{"path":"ä/ü.ts"}}]})",
      "{ \"spaced\" : [1, 2.5, -3e2, true, null] ,\"z\":\"\\u00e9\\n\" }",
      "{broken",
      "[1] [2]",
      "",
      deep.c_str(),
  };
  for (const char* payload : payloads) {
    // The quotes, line break, tab, control character and non-ASCII dash must survive the escaping.
    // The payload goes in afterwards as raw text, since the insert takes parsed JSON and could not
    // store a broken one.
    StoredMessage m = db_message_insert(*db, "s", "assistant", "say \"hi\"\n\t\x01 — ok", std::nullopt).value();
    // The first row keeps a null payload and a null agent_id, so both columns occur with and
    // without a value.
    if (!payload) continue;
    // Held to the end of the loop body and released there, before the next db_message_insert locks
    // again.
    auto conn = db_lock(*db).value();
    Stmt stmt = Stmt::prepare(conn, "UPDATE messages SET payload = ?1, agent_id = 'a-1' WHERE id = ?2").value();
    stmt.bind(1, payload).bind(2, m.id);
    ASSERT_TRUE(stmt.run());
  }
  OrderedJson records = OrderedJson::array();
  const std::vector<StoredMessage> listed = db_messages_list(*db, "s").value();
  for (const StoredMessage& m : listed) records.push_back(stored_message_json(m));
  const std::string text = db_messages_list_json(*db, "s").value();
  // Both sides have sorted keys, so this compares content and not key order.
  EXPECT_EQ(json_parse(text), json_sorted(records)) << text;
  EXPECT_EQ(db_messages_list_json(*db, "missing").value(), "[]");
}

TEST_F(SessionsStoreTest, WrongStorageClassFailsTheCallAsInternal) {
  struct Case {
    const char* corrupt;
    // Brings the functions' different result types to one: the error code, or absent if the call
    // succeeded, which then fails the comparison.
    std::function<std::optional<std::string>(Db&)> error_code;
  };
  // Text that is not JSON reads as no payload, but a blob in that column is an error. The CAST
  // rows do have the text storage class, yet hold a byte that is not valid UTF-8, and must fail
  // too. The last case reaches the damaged title through the search's join.
  const Case cases[] = {
      {"UPDATE sessions SET created_at = 'soon'", [](Db& d) { return code_of(db_session_get(d, "s")); }},
      {"UPDATE sessions SET title = X'00'", [](Db& d) { return code_of(db_sessions_list(d, 10)); }},
      {"UPDATE sessions SET agent_id = X'07'",
       [](Db& d) { return code_of(db_session_by_origin_key(d, "k")); }},
      {"UPDATE messages SET created_at = 1.5", [](Db& d) { return code_of(db_messages_list(d, "s")); }},
      {"UPDATE messages SET payload = X'33'", [](Db& d) { return code_of(db_messages_list(d, "s")); }},
      {"UPDATE messages SET payload = X'33'", [](Db& d) { return code_of(db_messages_list_json(d, "s")); }},
      {"UPDATE messages SET content = CAST(X'ff' AS TEXT)",
       [](Db& d) { return code_of(db_messages_list_json(d, "s")); }},
      {"UPDATE sessions SET title = CAST(X'ff' AS TEXT)",
       [](Db& d) { return code_of(db_messages_search(d, "word", 10)); }},
  };
  for (const Case& c : cases) {
    // A new database for each case, so damage from one does not reach the next. It replaces the
    // fixture's db, which the helpers use.
    TempDir fresh;
    db = db_open(fresh.path()).value();
    Session s = session_at("s", 1);
    s.origin_key = "k";
    insert(s);
    message("s", "word");
    exec(c.corrupt);
    EXPECT_EQ(c.error_code(*db), "INTERNAL") << c.corrupt;
    // Closes the database before fresh is destroyed at the end of the loop body.
    db.reset();
  }
}

TEST_F(SessionsStoreTest, SearchNeedsEveryWordAndMarksMatches) {
  insert(session_at("s1", 1));
  insert(session_at("s2", 2));
  // The first two messages hold apple and banana apart and the third holds both, so a search for
  // the two words must find just that one.
  message("s1", "I like apple pie");
  message("s1", "banana bread is fine");
  message("s2", "apple and banana smoothie");

  struct Case {
    const char* query;
    std::vector<std::string> snippets;
  };
  // The quoted forms of pie reach the same hit as the bare word, because quotes are dropped before
  // the query is built. Searching bread before banana still finds "banana bread", as word order
  // does not count. OR finds nothing, since no message contains that word.
  const Case cases[] = {
      {"apple banana", {"[apple] and [banana] smoothie"}},
      {"  pie  ", {"I like apple [pie]"}},
      {"\"pie\"", {"I like apple [pie]"}},
      {"p\"i\"e \"", {"I like apple [pie]"}},
      {"bread\u3000banana", {"[banana] [bread] is fine"}},  // ideographic space separates words
      {"apple cherry", {}},
      {"OR", {}},  // operators of the query language are plain words here
      {"", {}},
      {" \t\n\u2003", {}},
      {"\"\" \"\"\"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(snippets(c.query), c.snippets) << "query: " << c.query;

  auto hits = db_messages_search(*db, "apple banana", 50).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(
      json_dump(message_search_hit_json(hits[0])),
      R"({"sessionId":"s2","sessionTitle":"Title s2","role":"user","snippet":"[apple] and [banana] smoothie",)"
      R"("createdAt":)" +
          std::to_string(hits[0].created_at) + "}");
  // Two messages contain apple, and the limit cuts the answer to one.
  EXPECT_EQ(db_messages_search(*db, "apple", 1).value().size(), 1u);
}

TEST_F(SessionsStoreTest, SearchCutsLongMessagesAndRanksDenserMatchesFirst) {
  insert(session_at("s", 1));
  std::string filler;
  // Forty words on either side of the match make 81 in all, far more than the 16 tokens a snippet
  // keeps, so the text has to be cut.
  for (int i = 0; i < 40; ++i) filler += "word" + std::to_string(i) + " ";
  message("s", filler + "needle " + filler);
  message("s", "needle needle needle");

  auto found = snippets("needle");
  ASSERT_EQ(found.size(), 2u);
  // Three matches in three words rank above one in 81, although this message was stored second.
  EXPECT_EQ(found[0], "[needle] [needle] [needle]");
  EXPECT_NE(found[1].find("[needle]"), std::string::npos) << found[1];
  EXPECT_NE(found[1].find(" … "), std::string::npos) << found[1];
  EXPECT_LT(found[1].size(), filler.size());
}

TEST_F(SessionsStoreTest, SearchWithoutWordsNeverTakesTheLock) {
  // From here on db_lock fails, so a blank search can succeed just by returning before it. The
  // search for a word at the end shows that the lock really is unusable.
  db->poison_for_test();
  for (const char* blank : {"", "   ", "\"\""}) {
    auto hits = db_messages_search(*db, blank, 10);
    ASSERT_TRUE(hits) << blank;
    EXPECT_TRUE(hits->empty());
  }
  auto real = db_messages_search(*db, "word", 10);
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error().message, kPoisonedLockMessage);
}

TEST(FtsQuery, QuotesEachWordAfterDroppingQuotes) {
  // A tab separates words as a blank does, while quotes inside a word are dropped without
  // splitting it.
  EXPECT_EQ(fts_query_from_text("  hello\tw\"or\"ld  "), R"("hello" "world")");
  EXPECT_EQ(fts_query_from_text("\" \"\""), "");
}

TEST_F(SessionsStoreTest, ATransactionKeepsItsRowsOnlyWhenCommitted) {
  exec("CREATE TABLE notes(text TEXT)");
  // Takes the lock itself, so the blocks below must end and let go of theirs before count is
  // called.
  const auto count = [&] {
    auto conn = db_lock(*db).value();
    auto stmt = Stmt::prepare(conn, "SELECT COUNT(*) FROM notes").value();
    return row_integer(stmt).value();
  };
  {
    auto conn = db_lock(*db).value();
    // Declared after conn and so destroyed before it, which means the rollback still runs under
    // the lock.
    DbTransaction dropped = DbTransaction::begin(conn).value();
    ASSERT_TRUE(db_exec(conn, "INSERT INTO notes VALUES ('lost')"));
  }  // left without commit, as an early error return leaves it
  EXPECT_EQ(count(), 0);
  {
    auto conn = db_lock(*db).value();
    DbTransaction kept = DbTransaction::begin(conn).value();
    ASSERT_TRUE(db_exec(conn, "INSERT INTO notes VALUES ('a'), ('b')"));
    ASSERT_TRUE(kept.commit());
  }
  EXPECT_EQ(count(), 2);
}
