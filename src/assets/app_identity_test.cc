/*
 * Checks the generated context against literal values, so changing a name, version or window size
 * in the constants must be matched here. It also checks the window lookup and the version texts
 * the parser must refuse.
 */
#include "assets/app_identity.h"

#include <gtest/gtest.h>

TEST(AppIdentity, ContextHoldsTheIdentityAndTheMainWindow) {
  AppContext context = app_context_generate(EmbeddedUiAssets{});
  EXPECT_EQ(context.product_name, "Corvane");
  EXPECT_EQ(context.identifier, "io.kestrova.agent");
  EXPECT_EQ(context.package.version.major, 0u);
  EXPECT_EQ(context.package.version.minor, 1u);
  EXPECT_EQ(context.package.version.patch, 2u);
  EXPECT_EQ(context.permissions.size(), permission_table().size());
  ASSERT_EQ(context.windows.size(), 1u);
  const WindowConfig* main = app_context_window(context, "main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->title, "Corvane");
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->width, 1320);
  EXPECT_EQ(main->height, 860);
  EXPECT_EQ(main->min_width, 940);
  EXPECT_EQ(main->min_height, 620);
  EXPECT_TRUE(main->center && main->resizable && main->decorations && main->visible);
  EXPECT_EQ(app_context_window(context, "other"), nullptr);
}

TEST(AppIdentity, VersionParsing) {
  auto v = semver_parse("10.20.30");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->patch, 30u);
  for (std::string_view bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1..3", "-1.2.3", "1.2.3-rc"})
    EXPECT_FALSE(semver_parse(bad)) << bad;
}
