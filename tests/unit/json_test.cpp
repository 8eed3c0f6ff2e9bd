/*
 * Pins the exact text that to_json_text writes and the way display_text repairs bytes that are not
 * UTF-8. Whole strings are compared, so a change in escaping, spacing or key order fails a test.
 * The two functions meet in the last test: to_json_text gives no value for invalid UTF-8, and
 * display_text's results must be accepted by it.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

using platform::Json;

namespace {

struct WireCase {
    const char* what;
    // A std::string with its own length, so that the NUL case can hold a zero byte in the middle.
    std::string input;
    std::string wire;  // the string's JSON text
};

TEST(JsonWire, StringEscapesAreExactlyTheMandatoryOnes) {
    const WireCase cases[] = {
        {"backslashes", "C:\\Work\\site", R"("C:\\Work\\site")"},
        {"double quote", "say \"hi\"", R"("say \"hi\"")"},
        {"tab and line feed", "a\tb\nc", R"("a\tb\nc")"},
        {"backspace, form feed, return", "\b\f\r", R"("\b\f\r")"},
        {"0x01 lowercase", std::string("\x01", 1), R"("\u0001")"},
        {"0x1f lowercase", "\x1f", R"("\u001f")"},
        {"NUL", std::string("a\0b", 3), R"("a\u0000b")"},
        {"slash and 0x7f unescaped", "/x\x7f", "\"/x\x7f\""},
        {"non-ASCII raw", "Grüße 東京 😀", "\"Grüße 東京 😀\""},
        {"U+2028 raw", "a\u2028b", "\"a\u2028b\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::to_json_text(Json(c.input)), c.wire) << c.what;
    }
}

TEST(JsonWire, ObjectsAreCompactWithKeysInByteOrder) {
    // The keys go in unsorted, so the sorted output cannot come from insertion order.
    Json message;
    message["type"] = "kestrova:file-changed";
    message["paths"] = Json::array({"/a", "/b"});
    message["kind"] = "Create(Any)";
    message["path"] = "/p";
    message["enabled"] = true;
    message["\xc3\xa9"] = 1;  // above every ASCII key in byte order
    message["Z"] = nullptr;   // upper case sorts before lower case
    EXPECT_EQ(platform::to_json_text(message),
              "{\"Z\":null,\"enabled\":true,\"kind\":\"Create(Any)\",\"path\":\"/p\","
              "\"paths\":[\"/a\",\"/b\"],\"type\":\"kestrova:file-changed\",\"\xc3\xa9\":1}");
    EXPECT_EQ(platform::to_json_text(Json::object()), "{}");
    EXPECT_EQ(platform::to_json_text(Json::array()), "[]");
}

// 0xff occurs nowhere in UTF-8, and 0xc3 lacks the byte that must follow it. One bad string inside
// an object leaves the whole object without text.
TEST(JsonWire, InvalidUtf8CannotBeWritten) {
    EXPECT_EQ(platform::to_json_text(Json(std::string("a\xff"))), std::nullopt);
    EXPECT_EQ(platform::to_json_text(Json{{"path", std::string("\xc3")}}), std::nullopt);
}

// Replacement goes by byte, not by broken sequence: e2 82 is one truncated character but yields
// two U+FFFD, while valid sequences pass through unchanged.
TEST(DisplayText, EachUndecodableByteBecomesOneReplacement) {
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"plain/ascii", "plain/ascii"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // outside the BMP
        {"a\xff"
         "b",
         "a" + r + "b"},                      // stray byte
        {"\xc3", r},                          // truncated sequence
        {"\xe2\x82", r + r},                  // truncated, two bytes
        {"\xc0\xaf", r + r},                  // overlong "/"
        {"\xed\xa0\x80", r + r + r},          // encoded surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(platform::display_text(in), out);
        EXPECT_TRUE(platform::to_json_text(Json(platform::display_text(in))).has_value());
    }
}

}  // namespace
