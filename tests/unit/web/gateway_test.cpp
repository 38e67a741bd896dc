/*
 * Tests asset content types, asset path validation, lookup in the embedded asset tree, and the
 * size and JSON error texts from web/body.
 */
#include <gtest/gtest.h>

#include "web/assets.hpp"
#include "web/body.hpp"

namespace {

TEST(Assets, ContentTypeByExtension) {
  // Extensions match without regard to case and only in the last path segment; an unlisted
  // extension such as .gz, or none, gives application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.JS", "text/javascript; charset=utf-8"},
      {"vendor/preact.mjs", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"icon.svg", "image/svg+xml"},
      {"a.webmanifest", "application/manifest+json"},
      {"f.woff2", "font/woff2"},
      {"LICENSE.md", "text/plain; charset=utf-8"},
      {"x.tar.gz", "application/octet-stream"},
      {"dir.v2/README", "application/octet-stream"},  // the dot belongs to the folder
      {"README", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(web::contentType(name), type) << name;
}

TEST(Assets, ValidPaths) {
  // Valid paths are relative and have no empty, "." or ".." segment; a segment may still start
  // with a dot.
  for (const char* ok : {"index.html", "vendor/preact.js", "a/b/c", "..x", ".hidden"})
    EXPECT_TRUE(web::validAssetPath(ok)) << ok;
  for (const char* bad : {"", "/a", "a/", "a//b", "./a", "a/./b", "a/../b", ".."})
    EXPECT_FALSE(web::validAssetPath(bad)) << bad;
}

TEST(Assets, TheEmbeddedFolderHasTheFrontPage) {
  web::AssetTree tree;
  ASSERT_NE(tree.find("index.html"), nullptr);
  // find gives the file's contents, or nullptr for a missing name.
  EXPECT_NE(tree.find("index.html")->find("<html"), std::string_view::npos);
  EXPECT_EQ(tree.find("missing.js"), nullptr);
}

TEST(Body, SizeText) {
  // Sizes print in whole units rounded down, switching to MiB at exactly 1048576 bytes.
  EXPECT_EQ(web::sizeText(4096), "4 KiB");
  EXPECT_EQ(web::sizeText(65536), "64 KiB");
  EXPECT_EQ(web::sizeText(1048575), "1023 KiB");
  EXPECT_EQ(web::sizeText(1048576), "1 MiB");
  EXPECT_EQ(web::sizeText(536870912), "512 MiB");
}

TEST(Body, ErrorObject) {
  EXPECT_EQ(web::errorBody("csrf", "a<b"), R"({"error":{"code":"csrf","message":"a\u003cb"}})");
}

}  // namespace
