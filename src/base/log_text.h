// Makes text from outside (peer ids, URLs, statistics and location texts) safe to put into a
// log or console line: control bytes and line breaks become "\xNN", so no peer can end a
// line early or forge one. Every other byte, backslashes and UTF-8 included, stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace tracker {

std::string escapeForLog(std::string_view text);

}  // namespace tracker
