/*
 * Checks how the listing's query is built and how both reads behave against a fake server. The
 * first test compares encoded strings, so it fixes the order of the pairs as well as their values.
 * The second points the core's remote client at the fake and then counts requests around refused
 * slugs.
 */
#include "cloud/skills_gallery.h"

#include <gtest/gtest.h>

#include "support/fake_kestrova.h"
#include "support/test_core.h"

TEST(SkillsGallery, QueryPairs) {
  struct Case {
    GalleryQuery query;
    std::string expected;
  };
  // Two spaces and 150 letters: a cut made before the trim would leave 98 letters, not 100.
  const std::string q150 = "  " + std::string(150, 'q');
  // The values stand in the order q, category, sort, cursor. Cursors of 500 and 501 bytes sit on
  // either side of the limit.
  const Case cases[] = {
      {{}, "limit=24"},
      {{"  ", "Research", "newest", ""}, "limit=24"},
      {{q150, std::nullopt, std::nullopt, std::nullopt}, "limit=24&q=" + std::string(100, 'q')},
      {{" fox cub ", "image", "latest", "c1"}, "limit=24&q=fox+cub&category=image&sort=latest&cursor=c1"},
      {{std::nullopt, std::nullopt, "popular", std::string(500, 'c')}, "limit=24&sort=popular&cursor=" + std::string(500, 'c')},
      {{std::nullopt, std::nullopt, std::nullopt, std::string(501, 'c')}, "limit=24"},
  };
  for (const Case& c : cases) EXPECT_EQ(form_encode(gallery_query_pairs(c.query)), c.expected);
}

TEST(SkillsGallery, ReadsWithoutSignInAndRefusesBadSlugs) {
  TestCore t;
  FakeKestrova fake;
  t.core->remote->base_url = fake.base_url();
  auto page = gallery_skills(*t.core->remote, GalleryQuery{});
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ((*page)["items"].size(), 2u);
  const RecordedRequest first = fake.server.requests().at(0);
  EXPECT_EQ(first.target, "/api/skills/?limit=24");
  EXPECT_FALSE(first.header("authorization"));

  auto one = gallery_skill(*t.core->remote, "my-skill-2");
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["slug"], "my-skill-2");
  auto missing = gallery_skill(*t.core->remote, "missing");
  EXPECT_EQ(missing.error().code, "NOT_FOUND");
  EXPECT_EQ(missing.error().status, 404);
  // Counted after the reads that do reach the server, so an equal count later means the refused
  // slugs added none.
  const std::size_t sent = fake.server.requests().size();
  for (const std::string& slug : {std::string("My-Skill"), std::string("a/b"), std::string("a.b"), std::string(81, 'a')}) {
    auto refused = gallery_skill(*t.core->remote, slug);
    ASSERT_FALSE(refused) << slug;
    EXPECT_EQ(refused.error().code, "PATH_NOT_ALLOWED");
  }
  EXPECT_EQ(fake.server.requests().size(), sent) << "nothing sent for a refused slug";
}
