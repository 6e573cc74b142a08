/*
 * Checks how a request target is matched to a table of dashboard assets and what is answered. One
 * test looks at the table embedded in the build, which may be empty, while the others mostly hand
 * serve_webui small tables of their own and so do not depend on a frontend build. A target that
 * matches no path gets index.html, or a 404 with a plain text when the table has no index.
 */
#include "webui/dashboard_assets.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace corvantide::webui {
namespace {

// Kept in byte order of path, the order the embedded table is held to: "a/b.JS" precedes "a/b.js"
// because capitals sort first.
constexpr DashboardAsset kAssets[] = {
    {"a/b.JS", "upper"}, {"a/b.js", "script"},     {"data", "raw"},
    {"dir/", "slash"},   {"index.html", "<html>"}, {"page.htm", "old"},
};

http::Request get(std::string target) {
    http::Request r;
    r.target = std::move(target);
    return r;
}

TEST(DashboardAssets, EmbeddedBuildIsSortedAndHasTheFourFilesOrNone) {
    auto assets = dashboard_assets();
    EXPECT_TRUE(std::is_sorted(assets.begin(), assets.end(),
                               [](const DashboardAsset& a, const DashboardAsset& b) { return a.path < b.path; }));
    if (assets.empty()) {
        // A build made without Node and npm embeds nothing: every path gets the build text.
        auto r = serve_webui(get("/dashboard"));
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.payload(), kNoFrontendText);
        return;
    }
    ASSERT_EQ(assets.size(), 4u);
    // The script and the style sheet come first, in the order their content hashes give.
    const bool js_first = assets[0].path.ends_with(".js");
    const auto& script = assets[js_first ? 0 : 1];
    const auto& style = assets[js_first ? 1 : 0];
    EXPECT_TRUE(script.path.starts_with("assets/index-") && script.path.ends_with(".js")) << script.path;
    EXPECT_TRUE(style.path.starts_with("assets/index-") && style.path.ends_with(".css")) << style.path;
    EXPECT_EQ(assets[2].path, "favicon.svg");
    EXPECT_EQ(assets[3].path, "index.html");
    const std::string_view index = assets[3].bytes;
    EXPECT_NE(index.find("<html lang=\"fr\">"), std::string_view::npos);
    // The page must name the script and style sheet under the same hashed paths the table holds,
    // or the browser would ask for files that are not there.
    EXPECT_NE(index.find(std::string("/") + std::string(script.path)), std::string_view::npos);
    EXPECT_NE(index.find(std::string("/") + std::string(style.path)), std::string_view::npos);
}

// Leading slashes and the query are dropped and a backslash counts as a slash, so "///a/b.js?v=1"
// finds "a/b.js". Case, "." segments and "%2F" are left as they are; such targets match nothing
// here and get the index with status 200. Extensions are case-sensitive too, so ".JS" is typed as
// plain bytes.
TEST(DashboardAssets, LookupIsExactAndTypedByExtension) {
    struct Case {
        const char* target;
        const char* body;
        const char* type;
    } cases[] = {
        {"/a/b.js", "script", "application/javascript"},
        {"/a\\b.js", "script", "application/javascript"},
        {"/a/b.JS", "upper", "application/octet-stream"},
        {"/A/b.js", "<html>", "text/html; charset=utf-8"},
        {"///a/b.js?v=1", "script", "application/javascript"},
        {"/a/./b.js", "<html>", "text/html; charset=utf-8"},
        {"/a%2Fb.js", "<html>", "text/html; charset=utf-8"},
        {"/data", "raw", "application/octet-stream"},
        {"/dir/", "slash", "application/octet-stream"},
        {"/page.htm", "old", "application/octet-stream"},
        {"", "<html>", "text/html; charset=utf-8"},
        {"/", "<html>", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        auto r = serve_webui(get(c.target), kAssets);
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.payload(), c.body) << c.target;
        EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
        // Content-Type is the sole header expected, so adding another one to the answer fails
        // here.
        EXPECT_EQ(r.headers.size(), 1u);
    }
    EXPECT_EQ(content_type_for("x.woff2"), "font/woff2");
    EXPECT_EQ(content_type_for("x.map"), "application/json");
}

TEST(DashboardAssets, BuildWithoutIndexAnswers404) {
    constexpr DashboardAsset only[] = {{"app.js", "x"}};
    auto r = serve_webui(get("/elsewhere"), only);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.payload(), "Interface non disponible : le frontend n'a pas été buildé (npm run build).");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    // A missing index affects only the fallback; a path that is in the table is still served.
    EXPECT_EQ(serve_webui(get("/app.js"), only).payload(), "x");
}

}  // namespace
}  // namespace corvantide::webui
