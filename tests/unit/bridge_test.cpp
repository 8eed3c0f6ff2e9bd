/*
 * Exercises the bridge from raw request text to the answer, using the program's own configuration
 * plus one command that counts its runs. Requests enter at three depths: accept_request() takes
 * unread text and queues it until drain(), handle_request() takes parsed JSON, and handle_call()
 * takes a command name with its arguments. Every path reports through a callback, so the tests
 * collect answers and compare them. The run counter shows whether a refused call got as far as the
 * handler. Separate tests cover the text limits, the wording of errors and the list of command
 * origins.
 */
#include <gtest/gtest.h>

#include "core/request_limits.h"
#include "platform/test_backend.h"
#include "shell/config.h"
#include "shell/startup.h"

using platform::Json;

namespace {

// The hosted page may run program commands but holds no grant for the built-in operations, which
// is the contrast many tests below rely on.
const std::string kHosted = "https://" + std::string(kestrova::service_host());
const std::string kLocal(platform::kLocalOrigin);

// The program's configuration with one extra command, so that the bridge's
// handling of program commands can be seen.
struct Bridge {
    // Shared ownership keeps the runtime alive after the constructor's local app object is gone.
    std::shared_ptr<platform::testing::TestRuntime> rt;
    int runs = 0;

    // The command handler captures this, so a Bridge has to stay at one address for as long as its
    // runtime can run commands; each test keeps one as a local and never copies it.
    Bridge() {
        platform::Builder builder;
        builder.commands({{"set_flag",
                           {{"enabled", platform::ArgType::Boolean}},
                           [this](const platform::AppHandle&, const Json& args) {
                               ++runs;
                               return platform::Result<Json>(args["enabled"]);
                           }}});
        auto app = std::move(builder).build(kestrova::make_config());
        // The cast is unchecked and relies on the test backend being the one that build() uses.
        rt = std::static_pointer_cast<platform::testing::TestRuntime>(
            app->runtime().shared_from_this());
        EXPECT_TRUE(rt->start().ok());
    }

    // Makes one call and returns its answer. The callback writes to a local by reference, so the
    // answer is expected before handle_call() returns. A call left unanswered fails the test and
    // comes back as an error, so the caller still has a result to examine.
    platform::Result<Json> call(const std::string& origin, const std::string& cmd,
                                const Json& args = Json::object(),
                                const std::string& window = "main") {
        std::optional<platform::Result<Json>> answer;
        rt->handle_call({window, origin}, cmd, args,
                        [&](platform::Result<Json> r) { answer = std::move(r); });
        EXPECT_TRUE(answer.has_value()) << cmd << " was not answered";
        return answer.value_or(platform::make_error("unanswered"));
    }
};

TEST(Bridge, AccessListGrantsBuiltinsToLocalContentInMainOnly) {
    Bridge b;
    struct Case {
        const char* cmd;
        Json args;
    };
    // The arguments are valid for each operation, so a refusal in the loop can only come from the
    // caller's window or origin.
    const Case builtins[] = {
        {"window.title", Json::object()},
        {"path.join", {{"paths", {"/a", "b/../c"}}}},
        {"event.listen", {{"event", "kestrova"}}},
        {"app.name", Json::object()},
    };
    for (const auto& c : builtins) {
        auto hosted = b.call(kHosted, c.cmd, c.args);
        ASSERT_FALSE(hosted.ok()) << c.cmd;
        EXPECT_NE(hosted.error().message.find("not allowed"), std::string::npos) << c.cmd;
        EXPECT_FALSE(b.call(kLocal, c.cmd, c.args, "other").ok()) << c.cmd;
        EXPECT_FALSE(b.call("https://elsewhere.example", c.cmd, c.args).ok()) << c.cmd;
        // The same call succeeds once both origin and window match the grant, which shows that the
        // three refusals above were not caused by the call itself.
        EXPECT_TRUE(b.call(kLocal, c.cmd, c.args).ok()) << c.cmd;
    }
    EXPECT_EQ(b.call(kLocal, "window.title").value(), "Kestrova");
#ifdef _WIN32
    // Joining also normalises: "b/.." cancels out, which leaves "c" under "/a". Windows answers
    // with its own separator.
    EXPECT_EQ(b.call(kLocal, "path.join", {{"paths", {"/a", "b/../c"}}}).value(), "\\a\\c");
#else
    EXPECT_EQ(b.call(kLocal, "path.join", {{"paths", {"/a", "b/../c"}}}).value(), "/a/c");
#endif
}

TEST(Bridge, RefusalsAndMissingPieces) {
    Bridge b;
    // Nobody may start an update, not even local content.
    auto update = b.call(kLocal, "updater.check");
    ASSERT_FALSE(update.ok());
    EXPECT_NE(update.error().message.find("not allowed"), std::string::npos);
    // Granted, but the object behind it does not exist yet.
    auto tray = b.call(kLocal, "tray.new");
    ASSERT_FALSE(tray.ok());
    EXPECT_NE(tray.error().message.find("not available yet"), std::string::npos);
    // An unknown name is reported as not found even to an origin without grants for built-ins.
    auto unknown = b.call(kHosted, "launch_missiles");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message, "command launch_missiles not found");
}

TEST(Bridge, ProgramCommandsCheckOriginAndArgumentsBeforeRunning) {
    Bridge b;
    EXPECT_EQ(b.call(kHosted, "set_flag", {{"enabled", true}}).value(), true);
    EXPECT_EQ(b.call(kLocal, "set_flag", {{"enabled", false}}).value(), false);
    // Both permitted calls ran; this is the baseline for the check at the end of the test.
    EXPECT_EQ(b.runs, 2);

    // A null value counts as a missing key, not as one of the wrong type, so its message equals
    // that of the empty object.
    const std::pair<Json, const char*> bad_args[] = {
        {Json::object(), "invalid args for command set_flag: missing required key enabled"},
        {{{"enabled", "yes"}}, "invalid args for command set_flag: key enabled must be a boolean"},
        {{{"enabled", nullptr}}, "invalid args for command set_flag: missing required key enabled"},
        {Json::array(), "invalid args for command set_flag: expected an object"},
    };
    for (const auto& [args, message] : bad_args) {
        auto r = b.call(kHosted, "set_flag", args);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, message);
    }
    auto foreign = b.call("https://elsewhere.example", "set_flag", {{"enabled", true}});
    ASSERT_FALSE(foreign.ok());
    EXPECT_NE(foreign.error().message.find("not allowed"), std::string::npos);
    // Still 2: neither the four malformed calls nor the foreign one reached the handler.
    EXPECT_EQ(b.runs, 2);
}

TEST(Bridge, ScriptListenersHearEmittedEventsUntilThePageGoes) {
    Bridge b;
    // The answer is the listener's id, which has to turn up again in the delivered script.
    auto id = b.call(kLocal, "event.listen", {{"event", "kestrova"}});
    ASSERT_TRUE(id.ok());
    // Two events go out but only "kestrova" has a listener, so one delivery is expected. Emitting
    // only queues; drain() carries it out.
    ASSERT_TRUE(b.rt->emit("kestrova", Json{{"type", "kestrova:x"}}).ok());
    ASSERT_TRUE(b.call(kLocal, "event.emit", {{"event", "other"}, {"payload", 1}}).ok());
    b.rt->drain();
    // Delivered from the bridge's world, only to a document of the origin
    // that listened.
    const auto& deliveries = b.rt->find("main")->deliveries;
    ASSERT_EQ(deliveries.size(), 1u);
    // The script compares the document's origin with the listener's and calls e() with the id,
    // event name and payload only if they are equal. A page from elsewhere that has since loaded
    // in the window hears nothing.
    EXPECT_NE(deliveries[0].find("t=\"kestrova://local\";if(o===t){e(" +
                                 std::to_string(id.value().get<std::uint64_t>()) +
                                 ",\"kestrova\",{\"type\":\"kestrova:x\"});}"),
              std::string::npos)
        << deliveries[0];
    // Resetting the page drops its listeners. The next emit still succeeds, but the count stays at
    // 1.
    b.rt->page_reset("main");
    ASSERT_TRUE(b.rt->emit("kestrova", Json{{"type", "kestrova:y"}}).ok());
    b.rt->drain();
    EXPECT_EQ(deliveries.size(), 1u);
}

// Requests as a backend hands them over: a foreign origin or an oversized
// text is refused without the text ever being read; the rest are read,
// parsed and answered in arrival order when the UI thread gets to them.
TEST(Bridge, IncomingRequestsAreRefusedUnreadOrAnsweredInOrder) {
    Bridge b;
    struct Case {
        std::string origin;
        // Given apart from the text, because the size check has to work before anything is read.
        std::size_t length;
        std::string text;
        std::string answer;  // the value's JSON, or the error's message
    };
    // One character over the limit, the smallest size that is refused.
    const std::string big(platform::kMaxRequestChars + 1, 'x');
    // The order matters for the indexes below: the first two are refused on arrival and answered
    // at once, the other three are queued. The foreign request carries valid text, so only its
    // origin can be the reason.
    const Case cases[] = {
        {"https://elsewhere.example", 40, R"({"cmd":"set_flag","args":{"enabled":true}})",
         "bridge calls not allowed on window \"main\" for origin https://elsewhere.example"},
        {kHosted, big.size(), big,
         "bridge request too large: over " + std::to_string(platform::kMaxRequestChars) +
             " characters"},
        {kHosted, 40, R"({"cmd":"set_flag","args":{"enabled":true}})", "true"},
        {kHosted, 8, "{\"cmd\":", "malformed bridge request: unexpected end of input"},
        {kLocal, 40, R"({"cmd":"set_flag","args":{"enabled":false}})", "false"},
    };
    std::vector<std::string> reads, answers;
    for (const Case& c : cases) {
        // Hands over the caller, the announced length, a function that fetches the text and a
        // function that takes the answer. Recording each fetch in reads is what proves that a
        // refused text was never touched.
        b.rt->accept_request({{"main", c.origin},
                              c.length,
                              [&reads, text = c.text]() -> std::optional<std::string> {
                                  reads.push_back(text);
                                  return text;
                              },
                              [&answers](platform::Result<Json> r) {
                                  answers.push_back(r.ok() ? r.value().dump() : r.error().message);
                              }});
    }
    // Refusals are at once; the rest wait for the UI thread's next turn.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(reads.empty());
    b.rt->drain();
    ASSERT_EQ(answers.size(), std::size(cases));
    // The three queued texts were read, the malformed one included, since its fault only shows
    // when it is parsed.
    EXPECT_EQ(reads.size(), 3u);
    EXPECT_EQ(answers[0], cases[0].answer);
    EXPECT_EQ(answers[1], cases[1].answer);
    EXPECT_EQ(answers[2], "true");
    // Only the start is compared; the message may go on with further detail.
    EXPECT_EQ(answers[3].rfind(cases[3].answer, 0), 0u) << answers[3];
    EXPECT_EQ(answers[4], "false");
    // Two of the three set_flag requests ran; the foreign one did not.
    EXPECT_EQ(b.runs, 2);
}

TEST(Bridge, RequestTextIsCheckedBeforeParsing) {
    // One bracket more than the permitted depth.
    const std::string deep_array(platform::kMaxRequestDepth + 1, '[');
    // Exactly at the permitted depth, so the limit itself is still accepted.
    const std::string ok_nesting =
        std::string(platform::kMaxRequestDepth, '[') + std::string(platform::kMaxRequestDepth, ']');
    struct Case {
        std::string text;
        const char* error;  // nullptr: accepted
    };
    // The fixed messages pin the limits at 32 levels and 12288 bytes. In the second text the
    // escaped quote must not end the string, or the brackets after it would count as nesting. The
    // text of opening braces is 8 + 12272 = 12280 bytes, inside the size limit, so depth alone can
    // refuse it. The last text is a single byte too long.
    const Case cases[] = {
        {ok_nesting, nullptr},
        // Brackets inside strings, escaped quotes included, are not nesting.
        {"{\"a\":\"" + deep_array + "\\\"" + deep_array + "\"}", nullptr},
        {deep_array + std::string(platform::kMaxRequestDepth + 1, ']'),
         "bridge request nested too deeply: over 32 levels"},
        // Refused before the rest is even looked at.
        {"{\"args\":" + std::string(platform::kMaxRequestBytes - 16, '{'),
         "bridge request nested too deeply: over 32 levels"},
        {std::string(platform::kMaxRequestBytes + 1, ' '),
         "bridge request too large: over 12288 bytes"},
    };
    for (const auto& c : cases) {
        auto checked = platform::check_request_text(c.text);
        if (!c.error) {
            EXPECT_TRUE(checked.ok()) << c.text.substr(0, 80);
        } else {
            ASSERT_FALSE(checked.ok()) << c.text.substr(0, 80);
            EXPECT_EQ(checked.error().message, c.error);
        }
    }
}

TEST(Bridge, ErrorTextsSayWhatAndWhereWithoutEchoingThePage) {
    Bridge b;
    // Ten million characters, so that an echoed name or text would be obvious in an error message.
    const std::string huge(10'000'000, 'x');
    struct Case {
        std::string cmd;
        std::string error;
    };
    // A plain name is shown bare; others are quoted and escaped. The explicit length 3 keeps the
    // zero byte inside the string. The three bytes of an encoded surrogate are not valid UTF-8 and
    // each becomes a replacement character. The huge name is cut to 48 characters, with an
    // ellipsis after the closing quote.
    const Case cases[] = {
        {"launch_missiles", "command launch_missiles not found"},
        {std::string("a\0b", 3), "command \"a\\u0000b\" not found"},
        {"quote\" and \\", "command \"quote\\\" and \\\\\" not found"},
        {"\xed\xa0\x80", "command \"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\" not found"},
        {huge, "command \"" + std::string(48, 'x') + "\"… not found"},
    };
    for (const auto& c : cases) {
        auto r = b.call(kHosted, c.cmd);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, c.error);
    }
    // A lone surrogate as the relay writes it: named, with where it is.
    auto parsed = platform::parse_request(R"({"cmd":"a\ud800","args":{}})");
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().message.find("malformed bridge request: "), std::string::npos);
    EXPECT_NE(parsed.error().message.find("surrogate"), std::string::npos);
    EXPECT_NE(parsed.error().message.find("at byte "), std::string::npos);
    // An unterminated string of that size must fail without even its first 100 characters
    // appearing in the message.
    EXPECT_EQ(
        platform::parse_request("{\"cmd\":\"" + huge).error().message.find(huge.substr(0, 100)),
        std::string::npos);

    // Settles with an error rather than not at all.
    for (const Json& request : {Json{{"cmd", 7}}, Json{{"cmd", nullptr}}, Json::array()}) {
        // Starts empty, so a request that was never answered can be told from one answered with an
        // error.
        std::optional<platform::Result<Json>> answer;
        b.rt->handle_request({"main", kHosted}, request,
                             [&](platform::Result<Json> r) { answer = std::move(r); });
        ASSERT_TRUE(answer && !answer->ok()) << request;
        EXPECT_EQ(answer->error().message.rfind("malformed bridge request: ", 0), 0u);
    }
}

TEST(Bridge, ReleaseBuildsTrustNoDevelopmentAddress) {
    for (const std::string& origin : kestrova::command_origins(false)) {
        EXPECT_EQ(origin.rfind("https://", 0), 0u) << origin;
        EXPECT_EQ(origin.find("localhost:1420"), std::string::npos) << origin;
    }
    // The loop above checks each origin on its own and would pass on an empty list; this fixes the
    // list at exactly one entry, the service host.
    EXPECT_EQ(kestrova::command_origins(false),
              std::vector<std::string>{"https://" + std::string(kestrova::service_host())});
    // The flag alone decides whether the local development address is included, so the same search
    // that must fail for false has to succeed for true.
    const auto development = kestrova::command_origins(true);
    EXPECT_NE(std::find(development.begin(), development.end(), "http://localhost:1420"),
              development.end());
}

}  // namespace
