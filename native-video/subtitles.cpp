/*
 * Reads SRT or WebVTT style text into timed cues and looks up the lines showing at a given
 * position. The reader goes line by line, holding at most one open cue: a timing line opens it,
 * text lines are cleaned of markup and added to it, and a blank line, another timing line or the
 * end of the file stores it. Times are in seconds.
 */
#include "subtitles.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace quillmarsh_native_video {
namespace {

// "00:01:02,500" or "00:01:02.500" (WebVTT also allows "01:02.500").
std::optional<double> parse_timestamp(std::string text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(text.begin());
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  // Cue settings may follow the end time in WebVTT.
  if (auto space = text.find(' '); space != std::string::npos) text.resize(space);
  for (char& c : text) {
    if (c == ',') c = '.';
  }
  unsigned hours = 0;
  unsigned minutes = 0;
  double seconds = 0;
  int consumed = 0;
  // %n records how much was read, so trailing characters reject the match. "00:01:02,500" arrives
  // here as "00:01:02.500" and gives 62.5.
  if (std::sscanf(text.c_str(), "%u:%u:%lf%n", &hours, &minutes, &seconds, &consumed) == 3 &&
      static_cast<size_t>(consumed) == text.size()) {
    return hours * 3600.0 + minutes * 60.0 + seconds;
  }
  // For "01:02.500" the attempt above has already put 2 in minutes; this scan starts afresh and
  // overwrites it with 1.
  if (std::sscanf(text.c_str(), "%u:%lf%n", &minutes, &seconds, &consumed) == 2 &&
      static_cast<size_t>(consumed) == text.size()) {
    return minutes * 60.0 + seconds;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<Cue>> read_subtitle_file(const std::string& path, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot open subtitle file " + path;
    return std::nullopt;
  }
  std::vector<Cue> cues;
  std::optional<Cue> current;
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A byte order mark directly before a timing line would otherwise make its start time
    // unparsable.
    if (cues.empty() && !current && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    if (auto arrow = line.find("-->"); arrow != std::string::npos) {
      if (current) cues.push_back(*current);
      current.reset();
      auto start = parse_timestamp(line.substr(0, arrow));
      auto end = parse_timestamp(line.substr(arrow + 3));
      // If either time is malformed no cue is open, so the text lines that follow are dropped, as
      // are headers and cue numbers before a timing line.
      if (start && end) current = Cue{*start, *end, {}};
      continue;
    }
    if (line.empty()) {
      if (current) cues.push_back(*current);
      current.reset();
      continue;
    }
    if (current) current->lines.push_back(plain_text(line));
  }
  if (current) cues.push_back(*current);
  if (cues.empty()) {
    error = "no subtitle cues in " + path;
    return std::nullopt;
  }
  return cues;
}

std::vector<std::string> lines_at(const std::vector<Cue>& cues, double position) {
  std::vector<std::string> lines;
  for (const Cue& cue : cues) {
    // The end is exclusive: with cues 1–2 and 2–3, position 2 shows only the second. Overlapping
    // cues all contribute, in file order.
    if (position >= cue.start && position < cue.end) lines.insert(lines.end(), cue.lines.begin(), cue.lines.end());
  }
  return lines;
}

std::string plain_text(const std::string& markup) {
  std::string text;
  bool in_tag = false;
  for (size_t i = 0; i < markup.size(); ++i) {
    char c = markup[i];
    if (in_tag) {
      if (c == '>') in_tag = false;
      continue;
    }
    if (c == '<') {
      in_tag = true;
      continue;
    }
    if (c == '&') {
      static const std::pair<const char*, char> entities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool matched = false;
      for (const auto& [name, value] : entities) {
        if (markup.compare(i, std::char_traits<char>::length(name), name) == 0) {
          text.push_back(value);
          // The loop's own ++i steps past the last character. Output is not scanned again, so
          // "&amp;lt;" becomes "&lt;", not "<".
          i += std::char_traits<char>::length(name) - 1;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    text.push_back(c);
  }
  return text;
}

}  // namespace quillmarsh_native_video
