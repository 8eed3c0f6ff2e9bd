#include "bridge/context_menu.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/config.h"
#include "shell/config.h"

namespace {

using kestrova::kContextMenuScript;

TEST(ContextMenuScript, IsPrintableAsciiWithEveryPlaceholderFilled) {
    for (std::size_t i = 0; i < kContextMenuScript.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(kContextMenuScript[i]);
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << int(c) << " at " << i;
    }
    EXPECT_EQ(kContextMenuScript.find('@'), std::string_view::npos);
    EXPECT_NE(kContextMenuScript.find("var HOME = '" + kestrova::home_address() + "';"),
              std::string_view::npos);
    // The developer context follows the host the shell serves local content under.
    EXPECT_NE(kContextMenuScript.find("var LOCAL_CONTENT_HOST = '" +
                                      std::string(platform::kLocalHost) + "';"),
              std::string_view::npos);
}

// Walks the text outside strings and comments: the bracket opened by the first
// character must close only at the call at the very end, so the whole text is
// one function expression called once and nothing runs beside it.
TEST(ContextMenuScript, IsOneImmediatelyInvokedFunction) {
    const std::string_view s = kContextMenuScript;
    ASSERT_TRUE(s.starts_with("(function () {\n"));
    ASSERT_TRUE(s.ends_with("})();\n"));
    const std::size_t call = s.size() - std::string_view("();\n").size();
    int depth = 0;
    std::size_t closed_at = std::string_view::npos;
    for (std::size_t i = 0; i < s.size() && closed_at == std::string_view::npos; ++i) {
        const char c = s[i];
        if (c == '\'' || c == '"') {
            for (++i; i < s.size() && s[i] != c; ++i) {
                if (s[i] == '\\') ++i;
                ASSERT_NE(s[i], '\n') << "unterminated string before " << i;
            }
        } else if (s.substr(i, 2) == "//") {
            i = s.find('\n', i);
        } else if (s.substr(i, 2) == "/*") {
            i = s.find("*/", i) + 1;
        } else if (c == '(' || c == '{' || c == '[') {
            ++depth;
        } else if (c == ')' || c == '}' || c == ']') {
            if (--depth == 0) closed_at = i;
        }
    }
    EXPECT_EQ(closed_at, call - 1);
    EXPECT_EQ(s.substr(call), "();\n");
}

}  // namespace
