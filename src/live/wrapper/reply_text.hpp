#pragma once
// The reply a Psyche run printed, taken out of the run's standard output.

#include <string>
#include <string_view>

namespace live::wrapper {

// The reply in a run's standard output: the "result" text of one JSON object,
// else the text blocks of the "assistant" lines of a JSON-lines stream joined
// by line feeds, else the stream's last "result" text, else the trimmed
// output itself.
std::string extract_reply_text(std::string_view output);

}  // namespace live::wrapper
