// bb-man-page: writes a program's manual page (roff, section 1) from its own --help texts, so that
// the page and the program cannot disagree.
//
//   bb-man-page PROGRAM DATE OUTPUT
//
// Runs `PROGRAM --help` and `PROGRAM --version` (whose first line is "<name> <version>"). When the
// help has a "commands:" list, each command's `PROGRAM <command> --help` becomes a subsection of
// COMMANDS. The main help may end with sections of its own, each under a heading alone at the
// left margin: "exit status:", "environment:", "files:" and "see also:" become EXIT STATUS,
// ENVIRONMENT, FILES and SEE ALSO, in that order, after COMMANDS. The texts are read as the
// programs write them:
//   - the first paragraph "usage: ..." (continuation lines indented under it) is the synopsis;
//   - the paragraph after it begins with the one-line summary, up to its first '.' or ':';
//   - lines at the left margin are running text; a lone short line ending in ':' is a label;
//   - indented lines are a list: "  <term>  <description>", with two or more blanks between
//     term and description, and deeper-indented lines continuing the description.
// Exits with 1 and a reason on standard error when a program fails or a text has no usage line.

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The standard output of `program arguments` (the program's path is quoted for the shell), or
// nothing when it cannot be run or does not exit with 0.
std::optional<std::string> outputOf(const std::string& program, const std::string& arguments) {
  std::string quoted = "'";
  for (const char c : program) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  FILE* pipe = ::popen((quoted + " " + arguments).c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::size_t indentOf(std::string_view line) {
  const auto first = line.find_first_not_of(' ');
  return first == std::string_view::npos ? line.size() : first;
}

// Adds `words` to the running text `text`, a blank between.
void appendWords(std::string& text, std::string_view words) {
  if (!text.empty()) text += ' ';
  text += words;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

// Text for roff: backslashes, quotes that roff would curl, and the dashes that start options
// (which must stay ASCII minus signs, so that a copied option works) are escaped; a line that
// would start with a control character gets a zero-width guard.
std::string roff(std::string_view text) {
  std::string out;
  bool optionDash = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char before = i == 0 ? ' ' : text[i - 1];
    const char after = i + 1 < text.size() ? text[i + 1] : ' ';
    if (c == '-') {
      optionDash =
          optionDash || ((std::string_view(" [(|,`\"").find(before) != std::string_view::npos) &&
                         (after == '-' || std::isalpha(static_cast<unsigned char>(after))));
      out += optionDash ? "\\-" : "-";
      continue;
    }
    optionDash = false;
    if (c == '\\') {
      out += "\\e";
    } else if (c == '`') {
      out += "\\(ga";
    } else if (c == '\'') {
      out += "\\(aq";
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.front() == '.') out.insert(0, "\\&");
  return out;
}

std::string bold(std::string_view text) {
  return "\\fB" + roff(text) + "\\fR";
}

// One help text, taken apart.
struct Help {
  std::vector<std::string> usage;  // the synopsis lines, without "usage: "
  std::string summary;             // the first sentence after the usage
  std::vector<std::string> body;   // the lines after the usage paragraph
};

std::optional<Help> parseHelp(std::string_view text) {
  const auto lines = linesOf(text);
  constexpr std::string_view prefix = "usage: ";
  if (lines.empty() || !lines.front().starts_with(prefix)) return std::nullopt;
  Help help;
  std::size_t i = 0;
  for (; i < lines.size() && !trimmed(lines[i]).empty(); ++i) {
    const std::string& line = lines[i];
    help.usage.push_back(line.size() > prefix.size() ? line.substr(prefix.size()) : "");
  }
  for (; i < lines.size() && trimmed(lines[i]).empty(); ++i) {
  }
  help.body.assign(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end());
  std::string paragraph;
  for (; i < lines.size() && !trimmed(lines[i]).empty() && indentOf(lines[i]) == 0; ++i) {
    appendWords(paragraph, trimmed(lines[i]));
  }
  help.summary = paragraph.substr(0, paragraph.find_first_of(".:"));
  return help;
}

// A list item: term and description.
struct Item {
  std::string term;
  std::string description;
};

// The items of an indented list.
std::vector<Item> listItems(const std::vector<std::string>& lines) {
  std::vector<Item> items;
  const std::size_t base = indentOf(lines.front());
  for (const auto& line : lines) {
    if (indentOf(line) > base && !items.empty()) {
      appendWords(items.back().description, trimmed(line));
      continue;
    }
    const std::string text = trimmed(line);
    const auto gap = text.find("  ");
    items.push_back(
        {text.substr(0, gap), gap == std::string::npos ? "" : trimmed(text.substr(gap))});
  }
  return items;
}

bool isLabel(const std::string& line) {
  const std::string text = trimmed(line);
  return text.ends_with(':') && text.find(' ') == std::string::npos;
}

// The roff of a help text's body: paragraphs, labels and lists. `commands` receives the terms of
// the list under a "commands:" label.
std::string bodyRoff(const std::vector<std::string>& body, std::vector<std::string>* commands) {
  std::string out;
  std::string label;
  for (std::size_t i = 0; i < body.size();) {
    if (trimmed(body[i]).empty()) {
      ++i;
      continue;
    }
    if (indentOf(body[i]) > 0) {
      std::vector<std::string> list;
      for (; i < body.size() && !trimmed(body[i]).empty() && indentOf(body[i]) > 0; ++i) {
        list.push_back(body[i]);
      }
      for (const auto& item : listItems(list)) {
        out += ".TP\n" + bold(item.term) + "\n";
        if (!item.description.empty()) out += roff(item.description) + "\n";
        if (commands != nullptr && label == "commands:") {
          commands->push_back(item.term.substr(0, item.term.find(' ')));
        }
      }
      continue;
    }
    if (isLabel(body[i]) && (i + 1 == body.size() || indentOf(body[i + 1]) > 0)) {
      label = trimmed(body[i]);
      out += ".PP\n" + bold(label) + "\n";
      ++i;
      continue;
    }
    label.clear();
    out += ".PP\n";
    for (; i < body.size() && !trimmed(body[i]).empty() && indentOf(body[i]) == 0; ++i) {
      out += roff(trimmed(body[i])) + "\n";
    }
  }
  return out;
}

std::string synopsisRoff(const std::vector<std::string>& usage) {
  std::string out = ".nf\n";
  for (const auto& line : usage) out += roff(line) + "\n";
  return out + ".fi\n";
}

// The headings of the sections a main help text may end with, in the page's order.
constexpr std::string_view kSectionHeadings[] = {
    "exit status:", "environment:", "files:", "see also:"};

bool isSectionHeading(const std::string& line) {
  for (const auto heading : kSectionHeadings) {
    if (line == heading) return true;
  }
  return false;
}

// Takes the trailing sections off `body`: heading -> its lines.
std::vector<std::pair<std::string, std::vector<std::string>>> takeSections(
    std::vector<std::string>& body) {
  using Lines = std::vector<std::string>;
  std::vector<std::pair<std::string, Lines>> sections;
  const auto first = std::find_if(body.begin(), body.end(), isSectionHeading);
  for (auto at = first; at != body.end();) {
    const auto next = std::find_if(at + 1, body.end(), isSectionHeading);
    sections.emplace_back(*at, Lines(at + 1, next));
    at = next;
  }
  body.erase(first, body.end());
  return sections;
}

std::string upper(std::string_view text) {
  std::string out;
  for (const char c : text) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

int fail(const std::string& reason) {
  std::fprintf(stderr, "bb-man-page: %s\n", reason.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: bb-man-page PROGRAM DATE OUTPUT");
  const std::string program = argv[1];
  const std::string date = argv[2];
  const std::string output = argv[3];

  const auto helpText = outputOf(program, "--help");
  const auto versionText = outputOf(program, "--version");
  if (!helpText || !versionText) return fail(program + " --help or --version failed");
  const auto help = parseHelp(*helpText);
  if (!help) return fail(program + " --help has no usage line");
  const std::string nameAndVersion = linesOf(*versionText).front();
  const std::string name = nameAndVersion.substr(0, nameAndVersion.find(' '));
  const std::string upperName = upper(name);
  auto body = help->body;
  const auto sections = takeSections(body);

  std::string summary = help->summary;
  if (!summary.empty())
    summary[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(summary[0])));
  std::vector<std::string> commands;
  std::string page =
      ".\\\" Made by bb-man-page from the program's --help texts: edit those, then build\n"
      ".\\\" the target bb-update-man-pages.\n";
  page += ".TH " + roff(upperName) + " 1 \"" + roff(date) + "\" \"" + roff(nameAndVersion) +
          "\" \"User Commands\"\n";
  // Ragged right and no hyphenation: the texts are full of options, paths and JSON.
  page += ".ad l\n.nh\n";
  page += ".SH NAME\n" + roff(name) + " \\- " + roff(summary) + "\n";
  page += ".SH SYNOPSIS\n" + synopsisRoff(help->usage);
  page += ".SH DESCRIPTION\n" + bodyRoff(body, &commands);
  if (!commands.empty()) {
    page += ".SH COMMANDS\n";
    for (const auto& command : commands) {
      const auto commandText = outputOf(program, command + " --help");
      if (!commandText) return fail(program + " " + command + " --help failed");
      const auto commandHelp = parseHelp(*commandText);
      if (!commandHelp) return fail(program + " " + command + " --help has no usage line");
      page += ".SS \"" + roff(name + " " + command) + "\"\n" + synopsisRoff(commandHelp->usage) +
              bodyRoff(commandHelp->body, nullptr);
    }
  }

  for (const auto heading : kSectionHeadings) {
    for (const auto& [title, lines] : sections) {
      if (title != heading) continue;
      page += ".SH " + roff(upper(title.substr(0, title.size() - 1))) + "\n";
      if (heading == "see also:") {
        // Other pages, named as name(section) and joined by commas: running text.
        std::string text;
        for (const auto& line : lines) {
          if (!trimmed(line).empty()) appendWords(text, trimmed(line));
        }
        page += roff(text) + "\n";
      } else {
        page += bodyRoff(lines, nullptr);
      }
    }
  }

  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << page;
  file.close();
  if (!file) return fail("cannot write " + output);
  return 0;
}
