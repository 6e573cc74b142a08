/*
 * Checks how JSON request bodies are accepted or refused, down to the exact status and most of the
 * exact texts. A small service offers one route that reads a fixed record and one that takes any
 * JSON value, and a helper sends it a body or a prepared body source. Together the tests pin the
 * order of the checks: path parameter, content type, buffering of the body, then parsing. A change
 * to a message's wording or reported column therefore shows up here.
 */
#include "api/body.hpp"

#include <gtest/gtest.h>

#include "json/record.hpp"
#include "json/value.hpp"
#include "service_harness.hpp"

namespace corvantide::api {

namespace body_testing {
// The order of the fields matters to the array form of the body, where values are matched by
// position: "a", 5, [].
struct RuleBody {
    std::string name;
    std::uint32_t threshold = 0;
    std::vector<std::uint16_t> ports;
};
// Placed in the namespace of RuleBody, so that templates reading a RuleBody can find it by
// argument-dependent lookup. All three fields are required; `{}` is refused for the first one,
// `name`.
core::Status read_value(json::Reader& r, RuleBody& v) {
    return json::read_record(r, "RuleBody", v, json::required("name", &RuleBody::name),
                             json::required("threshold", &RuleBody::threshold),
                             json::required("ports", &RuleBody::ports));
}
}  // namespace body_testing

namespace {

using body_testing::RuleBody;
using testing::FakeBody;
using testing::make_request;

// The match ignores case and takes either the subtype json or one ending in "+json", under
// application only. The rest of the value counts too: a parameter without a value, a control byte
// or a non-ASCII byte refuses a header whose type is right.
TEST(JsonContentType, AcceptsJsonAndPlusJsonOnly) {
    struct Case {
        const char* value;
        bool json;
    } cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON", true},
        {"application/problem+json", true},
        {"application/vnd.api+JSON;v=1", true},
        {"application/json ; charset=\"utf-8\"", true},
        {"text/json", false},
        {"text/plain", false},
        {"application/jsonx", false},
        {"application/", false},
        {"application", false},
        {"", false},
        {"application/json; charset", false},
        {"application/json\x01", false},
        {"application/json; name=\xc3\xa9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}

// The record route shows errors of the target type. The other route reads a plain json::Value,
// which has no fields to miss, and takes an integer path parameter.
ApiService body_service() {
    Router router;
    router.add(RouteRow{Method::Post, "/rule", ParamType::None, Input::Json, "rule"},
               without_handles([](RouteContext& ctx) -> boost::asio::awaitable<Response> {
                   auto body = extract_json<RuleBody>(ctx.request);
                   // The error is already a complete response, so the handler passes it on
                   // unchanged, and the statuses and texts tested below come from extract_json.
                   if (!body) co_return std::move(body.error());
                   co_return Response::text(200, body->name + "/" + std::to_string(body->threshold));
               }));
    router.add(RouteRow{Method::Put, "/any/:id", ParamType::Int, Input::Json, "any"},
               without_handles([](RouteContext& ctx) -> boost::asio::awaitable<Response> {
                   auto body = extract_json<json::Value>(ctx.request);
                   if (!body) co_return std::move(body.error());
                   co_return Response::text(200, std::to_string(ctx.param_int));
               }));
    return ApiService(state::AppState{}, std::move(router), [](const Request&) { return Response::empty(404); });
}

// Picks the method from the target, since "/any" is registered for PUT and "/rule" for POST. With
// type set to nullopt no Content-Type is sent. When source is given, body is ignored.
Response post(const ApiService& service, const char* target, std::string body,
              std::optional<std::string> type = "application/json", FakeBody* source = nullptr) {
    std::vector<Header> headers{{"Host", "localhost"}};
    if (type) headers.push_back({"Content-Type", *type});
    Request request = make_request(std::string_view(target).starts_with("/any") ? Method::Put : Method::Post, target,
                                   headers);
    FakeBody fallback(std::move(body));
    // Both branches are lvalues of one type, so nothing is copied: the service reads the caller's
    // own source, and the caller can check its read count afterwards.
    return testing::run(service, request, source ? *source : fallback);
}

TEST(JsonBody, RefusalsTable) {
    const auto service = body_service();
    const std::string nested_ok = std::string(127, '[') + std::string(127, ']');
    // One level more than the parser accepts for a value it keeps: 127 levels pass, and the 128th
    // bracket is refused. As the value of the unknown field "skip" in the last row, the same
    // nesting is accepted.
    const std::string nested_deep = std::string(128, '[') + std::string(128, ']');
    // 400 answers a parse failure and 422 a value that does not fit RuleBody; a fourth array
    // element counts as the former. Columns count from 1 and give the last byte read: in the row
    // with the threshold "5", the closing quote of that string is byte 27. The first row with
    // status 200 shows that unknown fields and text after the closing brace do not cause a
    // refusal.
    struct Case {
        std::string body;
        int status;
        std::string text;
    } cases[] = {
        {"", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
        {"{", 400, "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
        {"{}", 422,
         "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 2"},
        {R"({"name":"a","threshold":"5","ports":[]})", 422,
         "Failed to deserialize the JSON body into the target type: threshold: invalid type: string \"5\", expected u32 "
         "at line 1 column 27"},
        {R"({"name":"a","threshold":5,"ports":[1,2,-3]})", 422,
         "Failed to deserialize the JSON body into the target type: ports[2]: invalid value: integer `-3`, expected u16 "
         "at line 1 column 41"},
        {R"("rule")", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: string \"rule\", expected struct "
         "RuleBody at line 1 column 6"},
        {R"(["a",5])", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 2, expected struct RuleBody with 3 "
         "elements at line 1 column 7"},
        {R"(["a",5,[],1])", 400, "Failed to parse the request body as JSON: trailing characters at line 1 column 11"},
        {R"({"name":"a","threshold":5,"ports":[],"extra":{"x":[[[[1]]]]}} and more)", 200, "a/5"},
        {R"({"name":"a","threshold":5,"ports":[],"skip":)" + nested_deep + "}", 200, "a/5"},
    };
    for (const auto& c : cases) {
        Response r = post(service, "/rule", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.text) << c.body;
        if (c.status != 200) {
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        }
    }

    // Sent to the route that takes any value, so the nesting depth alone decides the outcome.
    EXPECT_EQ(post(service, "/any/4", nested_ok).status, 200);
    Response deep = post(service, "/any/4", nested_deep);
    EXPECT_EQ(deep.status, 400);
    EXPECT_TRUE(deep.body.starts_with("Failed to parse the request body as JSON: ")) << deep.body;
    EXPECT_NE(deep.body.find("recursion limit exceeded at line 1 column 128"), std::string::npos) << deep.body;
}

TEST(JsonBody, ContentTypeIsCheckedBeforeTheBodyIsRead) {
    const auto service = body_service();
    for (std::optional<std::string> type : {std::optional<std::string>{}, std::optional<std::string>{"text/json"}}) {
        // The body itself is valid, so the content type is the only reason for a refusal, and a
        // read count of 0 shows that the body was not touched.
        FakeBody source(R"({"name":"a","threshold":5,"ports":[]})");
        Response r = post(service, "/rule", {}, type, &source);
        EXPECT_EQ(r.status, 415);
        EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
        EXPECT_EQ(source.reads, 0);
    }
    // The same body with an accepted type passes, which ties the refusals above to the header.
    EXPECT_EQ(
        post(service, "/rule", R"({"name":"a","threshold":5,"ports":[]})", "application/json; charset=utf-8").status,
        200);
}

TEST(JsonBody, SizeLimitAndTransportFailure) {
    const auto service = body_service();
    const std::string filler(JSON_BODY_LIMIT - 40, ' ');
    std::string exact = R"({"name":"a","threshold":5,"ports":[]})";
    // Spaces after the record are harmless to the parser, so they bring the 37 bytes of JSON up to
    // exactly the limit. That size is accepted, and one more space gives 413.
    exact += std::string(JSON_BODY_LIMIT - exact.size(), ' ');
    ASSERT_EQ(exact.size(), JSON_BODY_LIMIT);
    EXPECT_EQ(post(service, "/rule", exact).status, 200);

    Response big = post(service, "/rule", exact + " ");
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");

    // The source fails instead of delivering data. Its reason ends up after the same prefix that
    // the size refusal uses, but with status 400 instead of 413.
    FakeBody broken("", BodySource::Outcome::Failed, "bad chunk");
    Response failed = post(service, "/rule", {}, "application/json", &broken);
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.body, "Failed to buffer the request body: bad chunk");
}

TEST(JsonBody, PathParameterRefusalComesFirst) {
    const auto service = body_service();
    // Three things are wrong at once: the parameter is not an integer, there is no Content-Type
    // and the JSON is cut off. The answer names the parameter, so that check comes before the
    // other two.
    Response r = post(service, "/any/x", "{", std::nullopt);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Invalid URL: Cannot parse `x` to a `i64`");
}

}  // namespace
}  // namespace corvantide::api
