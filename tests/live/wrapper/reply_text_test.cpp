// What a Psyche run's output gives as its reply.

#include "live/wrapper/reply_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

namespace w = live::wrapper;

// Text blocks of assistant messages win over a result line and are joined by a newline: "a" and
// "b" give "a\nb", while the tool_use block and "final" are left out. Without such text the last
// string result counts, so "one" then "two" gives "two". When neither is found, as with a numeric
// result or content that is no array, the raw output is the reply, with surrounding white space
// trimmed.
TEST(ExtractReplyText, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"  hello  \n", "hello"},
      {"", ""},
      {" \n\t", ""},
      {R"({"type":"result","result":"done"})", "done"},
      {"{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"a\"},{"
       "\"type\":"
       "\"tool_use\",\"name\":\"Write\"}]}}\n"
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"b\"}]}}\n"
       "{\"type\":\"result\",\"result\":\"final\"}\n",
       "a\nb"},
      {"{\"type\":\"assistant\",\"message\":{\"content\":[]}}\n{\"type\":\"result\",\"result\":"
       "\"one\"}\n"
       "{\"type\":\"result\",\"result\":\"two\"}",
       "two"},
      {"{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"crlf\"}]}}"
       "\r\n"
       "{\"type\":\"result\",\"result\":\"r\"}\r\n",
       "crlf"},
      {"not json\n{\"other\":1}\nstill not", "not json\n{\"other\":1}\nstill not"},
      {R"({"type":"result","result":5})", R"({"type":"result","result":5})"},
      {"{\"type\":\"assistant\",\"message\":{\"content\":\"not an array\"}}",
       "{\"type\":\"assistant\",\"message\":{\"content\":\"not an array\"}}"},
  };
  for (const auto& [output, reply] : cases) {
    EXPECT_EQ(w::extract_reply_text(output), reply) << output;
  }
}

}  // namespace
