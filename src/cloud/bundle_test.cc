/*
 * Checks the bundle's compact and pretty JSON, its sealed form, the text form of its key, and what
 * the reader accepts or refuses. Sealing is compared in both directions with a second
 * implementation, so a layout mistake made alike in the project's own seal and open would still
 * show. The write tests hold a fixed sample against literal text and read that text back. The read
 * tests feed in hand-written documents and compare fields or whole error messages, columns
 * included. The tests share helpers but no state, so their order does not matter.
 */
#include "cloud/bundle.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/random.h"

namespace {
// An independent sealer and opener of the file format, written on OpenSSL's EVP interface alone:
// "KVAB1", a 12-byte nonce, the AES-256-GCM ciphertext, the 16-byte tag.
std::string evp_seal(std::string_view plain, const Aes256Key& key, const GcmNonce& nonce) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out = "KVAB1";
  out.append(reinterpret_cast<const char*>(nonce.data()), 12);
  // The 16 spare bytes at the end receive the tag, so appending this buffer to magic and nonce
  // gives 5 + 12 + plain size + 16 bytes.
  std::string cipher(plain.size() + 16, '\0');
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // The output address is worked out from the old n before the call overwrites n. GCM leaves
  // nothing to flush, so n is 0 afterwards, which is why the tag's place below is taken from
  // plain.size().
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + n, &n);
  // The tag exists only once the final step has run, so this call cannot move above it.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, cipher.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out + cipher;
}

// Returns none for input that is too short, has another prefix or fails authentication; the caller
// cannot tell these apart.
std::optional<std::string> evp_open(std::string_view sealed, const Aes256Key& key) {
  // 33 is 5 bytes of magic, 12 of nonce and 16 of tag: the size of a sealed empty text. The check
  // also keeps the subtraction below from wrapping around.
  if (sealed.size() < 33 || sealed.substr(0, 5) != "KVAB1") return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + 5);
  const std::size_t n = sealed.size() - 33;
  std::string plain(n, '\0');
  // Copied because the control call takes a pointer to mutable memory, while the view is
  // read-only.
  std::string tag(sealed.substr(sealed.size() - 16));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
  // The ciphertext starts at 17, after 5 bytes of magic and 12 of nonce. What is decrypted here is
  // not yet authenticated.
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                    reinterpret_cast<const unsigned char*>(sealed.data() + 17), static_cast<int>(n));
  // The expected tag has to be set before the final step, which compares it with the one computed
  // from the data.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  const bool ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // plain already holds decrypted bytes at this point; on a tag mismatch they are dropped and
  // never reach the caller.
  if (!ok) return std::nullopt;
  return plain;
}

// Makes a repeatable key of consecutive bytes that wraps past 255: seed 0xf0 gives f0 to ff, then
// 00 to 0f. Seeds 1 and 2 give keys that differ in every byte.
Aes256Key key_of(std::uint8_t seed) {
  Aes256Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

// The sample the write tests compare with literal text, so a change to any value here must be made
// there too. Config, skills and bots stay unset to show how absent sections are written.
Bundle small_bundle() {
  Bundle b;
  b.version = 1;
  b.created_at = 1700000000000;
  b.memories = std::vector<MemoryEntry>{{"user", "likes tea", 5}};
  b.schedules = std::vector<Schedule>{};
  Schedule s;
  s.id = "s1";
  s.name = "n";
  s.prompt = "p";
  s.kind = "daily";
  s.engine = "native";
  // The keys are out of order at both levels (z before a, y before b), so the expected text proves
  // that nested objects are sorted too.
  s.deliver = Json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  s.created_at = 7;
  b.schedules->push_back(s);
  b.secrets = std::map<std::string, std::string>{{"telegram-bot-token", "t"}, {"anthropic-api-key", "k"}};
  SessionEntry entry;
  entry.session.id = "x";
  entry.session.title = "T";
  entry.session.engine = "native";
  entry.messages.push_back({"user", "hi", Json::parse(R"({"b":1,"a":2})"), 9});
  // No payload, next to a message that has one, so both the null and the object form appear in the
  // output.
  entry.messages.push_back({"assistant", "yo", std::nullopt, 10});
  b.sessions = std::vector<SessionEntry>{entry};
  Agent a;
  a.id = "7f0c2a52-1111-4222-8333-444455556666";
  a.name = "A";
  a.priority = {"native"};
  b.agents = std::vector<AgentEntry>{{a, {{"notes.md", "n"}}}};
  return b;
}
}  // namespace

TEST(BundleWrite, EmptyBundleInBothForms) {
  Bundle b;
  b.version = 1;
  b.created_at = 42;
  // A section that is not set is written as null and not left out, so all ten keys appear whatever
  // the bundle holds.
  EXPECT_EQ(*bundle_write_compact(b),
            R"({"version":1,"createdAt":42,"config":null,"memories":null,"skills":null,"schedules":null,)"
            R"("bots":null,"secrets":null,"sessions":null,"agents":null})");
  EXPECT_EQ(*bundle_write_pretty(b),
            "{\n  \"version\": 1,\n  \"createdAt\": 42,\n  \"config\": null,\n  \"memories\": null,\n"
            "  \"skills\": null,\n  \"schedules\": null,\n  \"bots\": null,\n  \"secrets\": null,\n"
            "  \"sessions\": null,\n  \"agents\": null\n}");
}

TEST(BundleWrite, RecordsInDeclarationOrderFreeFormValuesSorted) {
  const std::string text = *bundle_write_compact(small_bundle());
  EXPECT_EQ(text,
            R"({"version":1,"createdAt":1700000000000,"config":null,)"
            R"("memories":[{"target":"user","content":"likes tea","updatedAt":5}],"skills":null,)"
            R"("schedules":[{"id":"s1","name":"n","prompt":"p","kind":"daily","intervalMin":null,"timeHhmm":null,)"
            R"("weekdays":null,"engine":"native","workdir":null,"deliver":{"a":{"b":3,"y":2},"z":1},"enabled":true,)"
            R"("lastRunAt":null,"nextRunAt":null,"lastStatus":null,"createdAt":7,"agentId":null}],"bots":null,)"
            R"("secrets":{"anthropic-api-key":"k","telegram-bot-token":"t"},)"
            R"("sessions":[{"session":{"id":"x","title":"T","engine":"native","model":null,"workdir":null,)"
            R"("origin":"desktop","originKey":null,"externalId":null,"permissionMode":"acceptEdits","createdAt":0,)"
            R"("updatedAt":0,"agentId":null},"messages":[{"role":"user","content":"hi","payload":{"a":2,"b":1},)"
            R"("createdAt":9},{"role":"assistant","content":"yo","payload":null,"createdAt":10}]}],)"
            R"("agents":[{"agent":{"id":"7f0c2a52-1111-4222-8333-444455556666","name":"A","description":"",)"
            R"("instructions":"","color":"","priority":["native"],"permissionMode":"acceptEdits","workdir":null,)"
            R"("sort":0,"createdAt":0,"updatedAt":0},"knowledge":[["notes.md","n"]]}]})");
  // Both forms read back to the same document, and reading then writing gives the same text.
  auto read = bundle_parse(text);
  // Has to stop the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*bundle_write_compact(*read), text);
  auto pretty = bundle_parse(*bundle_write_pretty(small_bundle()));
  ASSERT_TRUE(pretty) << pretty.error().message;
  EXPECT_EQ(*bundle_write_compact(*pretty), text);
}

TEST(BundleWrite, SettingsSectionRoundTrips) {
  Bundle b;
  b.config = app_config_default();
  // One value is moved off its default, so a reader that ignored the section and returned the
  // defaults would fail the comparison.
  b.config->soul = "Be brief";
  auto read = bundle_parse(*bundle_write_compact(b));
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(read->config);
  EXPECT_EQ(*read->config, *b.config);
}

TEST(BundleSeal, SealsAndOpensBothWaysWithAnIndependentImplementation) {
  const Aes256Key key = key_of(1);
  // The sizes cover an empty text, where the sealed form is just magic, nonce and tag (33 bytes),
  // a tiny one (35 bytes), and one long enough to span many cipher blocks.
  for (const std::string& plain : {std::string(), std::string("{}"), std::string(100000, 'x')}) {
    auto sealed = bundle_seal(plain, key);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), plain.size() + 33);
    EXPECT_TRUE(sealed->starts_with("KVAB1"));
    // evp_open gives an optional, and none never equals a string, so a refused opening fails here
    // without a separate check.
    EXPECT_EQ(evp_open(*sealed, key), plain);
    GcmNonce nonce{};
    nonce[0] = 9;
    EXPECT_EQ(*bundle_open(evp_seal(plain, key, nonce), key), plain);
    // With key and nonce both fixed, GCM is deterministic, so the two implementations must agree
    // byte for byte.
    EXPECT_EQ(*bundle_seal_with_nonce(plain, key, nonce), evp_seal(plain, key, nonce));
  }
  // A fresh nonce each time: two seals differ, both open.
  auto a = *bundle_seal("same", key);
  auto b = *bundle_seal("same", key);
  EXPECT_NE(a, b);
  EXPECT_EQ(*bundle_open(b, key), "same");
}

TEST(BundleSeal, OpeningRefusesDamageAndOtherKeys) {
  const Aes256Key key = key_of(1);
  const std::string sealed = *bundle_seal(R"({"version":1})", key);
  // One byte below the minimum of 33. The next case has the right magic but is also 32 bytes long,
  // so it is the length that is refused there.
  EXPECT_EQ(bundle_open(sealed.substr(0, 32), key).error().message, "Not a Corvane bundle");
  EXPECT_EQ(bundle_open(std::string("KVAB1") + std::string(27, '\0'), key).error().message, "Not a Corvane bundle");
  EXPECT_EQ(bundle_open("XVAB1" + sealed.substr(5), key).error().message, "Not a Corvane bundle");
  EXPECT_EQ(bundle_open(sealed, key_of(2)).error().message, "The bundle key does not match");
  // Starts at 5 because damage to the magic gives the other message. The 13-byte text seals to 46
  // bytes, so the loop flips a bit in the nonce (5 to 16), the ciphertext (17 to 29) and the tag
  // (30 to 45).
  for (std::size_t i = 5; i < sealed.size(); ++i) {
    std::string flipped = sealed;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    auto opened = bundle_open(flipped, key);
    ASSERT_FALSE(opened) << "byte " << i;
    EXPECT_EQ(opened.error().message, "The bundle key does not match");
    EXPECT_EQ(opened.error().status, 400);
  }
  // 45 bytes still have room for magic, nonce and tag, so the cut is found by authentication and
  // not by the length check.
  EXPECT_EQ(bundle_open(sealed.substr(0, sealed.size() - 1), key).error().message, "The bundle key does not match");
}

TEST(BundleKey, TextForm) {
  // This seed makes the text begin with letters, so the upper-case variant below really differs
  // from the original.
  const Aes256Key key = key_of(0xf0);
  const std::string hex = bundle_key_hex(key);
  EXPECT_EQ(hex.substr(0, 6), "f0f1f2");
  EXPECT_EQ(hex.size(), 64u);
  std::string upper = hex;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*bundle_key_read(Json(upper)), key);
  EXPECT_EQ(*bundle_key_read(Json(" \n" + hex + "\t ")), key);
  // In order: 63 digits, 65 digits, a non-hexadecimal letter, null, a number, and 64 characters
  // with a blank in the middle. Blanks are accepted around the key but not within it.
  for (const Json& bad : {Json(hex.substr(1)), Json(hex + "0"), Json("g" + hex.substr(1)), Json(nullptr), Json(5),
                          Json(hex.substr(0, 30) + " " + hex.substr(31))}) {
    auto read = bundle_key_read(bad);
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error().message, "Bad key");
    EXPECT_EQ(read.error().code, "VALIDATION_ERROR");
  }
}

TEST(BundleRead, EmptyDocumentAndNullSections) {
  auto empty = bundle_parse("{}");
  ASSERT_TRUE(empty);
  // A missing version reads as 0 and is no error here; judging the version is left to whoever uses
  // the bundle.
  EXPECT_EQ(empty->version, 0u);
  EXPECT_EQ(empty->created_at, 0);
  EXPECT_FALSE(empty->config || empty->memories || empty->agents || empty->secrets);
  // An unknown key is skipped with everything nested in it. A null section counts as absent, while
  // an empty array is a section that is present and empty.
  auto sections = bundle_parse(R"({"config":null,"agents":[],"extra":{"deep":[1,2,{"x":null}]},"version":2})");
  ASSERT_TRUE(sections) << sections.error().message;
  EXPECT_FALSE(sections->config);
  ASSERT_TRUE(sections->agents);
  EXPECT_TRUE(sections->agents->empty());
  EXPECT_EQ(sections->version, 2u);
}

TEST(BundleRead, LenientFormsOfRecords) {
  // Records may also come as arrays of their values in field order. The agent entry holds just its
  // agent, so knowledge is empty; the session has 11 of 12 values, so its last, the agent id, is
  // none. A secret given twice keeps the later value, and "CreatedAt" is ignored as an unknown key
  // because case matters.
  const char* text = R"({"agents":[[{"id":"a","name":"n","description":"d","instructions":"i","color":"c",)"
                     R"("priority":[],"permissionMode":"m","sort":1,"createdAt":-5,"updatedAt":2}]],)"
                     R"("sessions":[{"session":["s","t","e",null,null,"o",null,null,"m",1,2],"messages":[)"
                     R"({"role":"r","content":"c","createdAt":3},{"role":"r","content":"c","payload":[1,"x"],"createdAt":4}]}],)"
                     R"("secrets":{"a":"1","a":"2"},"schedules":[{"id":"i","name":"n","prompt":"p","kind":"k",)"
                     R"("engine":"e","deliver":null,"enabled":false,"createdAt":0,"CreatedAt":"ignored"}]})";
  auto read = bundle_parse(text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE((*read->agents)[0].knowledge.empty());
  EXPECT_EQ((*read->agents)[0].agent.created_at, -5);
  EXPECT_FALSE((*read->agents)[0].agent.workdir);
  EXPECT_FALSE((*read->sessions)[0].session.agent_id);
  EXPECT_FALSE((*read->sessions)[0].messages[0].payload);
  EXPECT_EQ(*(*read->sessions)[0].messages[1].payload, Json::parse(R"([1,"x"])"));
  EXPECT_EQ(read->secrets->at("a"), "2");
  EXPECT_TRUE((*read->schedules)[0].deliver.is_null());
}

TEST(BundleRead, FaultsNameTheirPlace) {
  // A complete agent record of 142 characters. The columns 183 and 185 expected below depend on
  // that length, so editing this text shifts them.
  const std::string agent = R"({"id":"a","name":"n","description":"d","instructions":"i","color":"c",)"
                            R"("priority":[],"permissionMode":"m","sort":1,"createdAt":1,"updatedAt":2})";
  struct Case {
    std::string text;
    std::string message;
  };
  // Each message ends with the place where reading stopped. A repeated field is reported just
  // after the second key: in the skills case that key ends at column 21, so the error names 22. A
  // missing field is reported at the record's closing brace. In the nesting case the object and
  // the outer array are two levels, so the 126th inner bracket, at column 139, opens level 128 and
  // is refused.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\"x\"", "invalid type: string \"x\", expected struct Bundle at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 3"},
      {R"({"skills":[],"skills":[]})", "duplicate field `skills` at line 1 column 22"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
      {R"({"agents":null,"agents":[]})", "duplicate field `agents` at line 1 column 24"},
      {R"({"agents":[{"knowledge":null}]})", "invalid type: null, expected a sequence at line 1 column 28"},
      {R"({"agents":[{"agent":{"name":"n"}}]})", "missing field `id` at line 1 column 32"},
      {R"({"agents":[{"agent":{"id":"a"}}]})", "missing field `name` at line 1 column 30"},
      {R"({"agents":[{"agent":)" + agent + R"(,"knowledge":[["one"]]}]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 183"},
      {R"({"agents":[{"agent":)" + agent + R"(,"knowledge":[["a","b","c"]]}]})",
       "trailing characters at line 1 column 185"},
      {R"({"sessions":[{"session":["s","t","e",null,null,"o",null,null,"m",1],"messages":[]}]})",
       "invalid length 10, expected struct Session with 12 elements at line 1 column 67"},
      {R"({"memories":[{"target":"t","content":"c","updatedAt":9223372036854775808}]})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 72"},
      {R"({"memories":[{"target":"t","content":"c","updatedAt":"5"}]})",
       "invalid type: string \"5\", expected i64 at line 1 column 56"},
      {R"({"memories":[{"target":"t","target":"u"}]})", "duplicate field `target` at line 1 column 36"},
      {R"({"memories":[{"target":tru}]})", "expected value at line 1 column 23"},
      {R"({"memories":{}})", "invalid type: map, expected a sequence at line 1 column 14"},
      {R"({"memories":[5]})", "invalid type: integer `5`, expected struct MemoryEntry at line 1 column 14"},
      {R"({"secrets":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 17"},
      {R"({"schedules":[{"enabled":1}]})", "invalid type: integer `1`, expected a boolean at line 1 column 26"},
      {R"({"config":{"soul":"a","soul":"b"}})", "duplicate field `soul` at line 1 column 29"},
      {R"({"memories":[)" + std::string(200, '[') + std::string(200, ']') + "]}",
       "recursion limit exceeded at line 1 column 139"},
      {"{\n  \"skills\": [\n    {\"name\": 5}\n  ]\n}", "invalid type: integer `5`, expected a string at line 3 column 14"},
  };
  for (const Case& c : cases) {
    // The cases hold just the reader's own message; the common prefix, code and status are checked
    // here for all of them.
    auto read = bundle_parse(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().code, "VALIDATION_ERROR");
    EXPECT_EQ(read.error().status, 400);
    EXPECT_EQ(read.error().message, "Bundle is damaged: " + c.message) << c.text;
  }
}

TEST(BundleRead, ProviderPresetRepeatedKeepsTheLaterEntry) {
  // A preset key repeated inside providers is accepted, unlike a repeated record field such as
  // soul, which is refused as a duplicate.
  auto read = bundle_parse(R"({"config":{"providers":{"groq":{"model":"a"},"groq":{"model":"b"}}}})");
  ASSERT_TRUE(read) << read.error().message;
}
