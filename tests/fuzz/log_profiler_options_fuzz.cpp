// Fuzzes the host's filter of the IDE's log-profiler options against a
// model of the profiler's own reading (the one the log-profiler tests check
// against the stock mono): the filter splits every text as the profiler
// does, refuses every text in which the profiler would find a command, a
// file elsewhere or a port, and what it accepts the profiler reads back as
// exactly the options kept, the output a plain name in the documents folder.
#include "log-profiler-options.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

#define REQUIRE(condition)                                                                                             \
  do {                                                                                                                 \
    if (!(condition)) {                                                                                                \
      fprintf(stderr, "log_profiler_options_fuzz: %s failed at line %d\n", #condition, __LINE__);                      \
      __builtin_trap();                                                                                                \
    }                                                                                                                  \
  } while (0)

// The profiler's reading, as a pass over the bytes with a pending quote.
std::vector<std::string> profiler_reading(const char *p)
{
  std::vector<std::string> options;
  std::string buffer;
  bool in_quotes = false;
  char quote_char = 0;
  for (; *p; p++) {
    switch (*p) {
    case ',':
      if (in_quotes) {
        buffer += *p;
      } else if (!buffer.empty()) {
        options.push_back(buffer);
        buffer.clear();
      }
      break;
    case '\\':
      if (p[1]) {
        buffer += p[1];
        p++;
      }
      break;
    case '\'':
    case '"':
      if (!in_quotes) {
        in_quotes = true;
        quote_char = *p;
      } else if (quote_char == *p) {
        in_quotes = false;
      } else {
        buffer += *p;
      }
      break;
    default:
      buffer += *p;
    }
  }
  if (!buffer.empty())
    options.push_back(buffer);
  return options;
}

// The profiler's name match: the name alone, or the name, at most one more
// character and "=" (the value is what follows).
bool profiler_matches(const std::string &option, const char *name, std::string *value)
{
  size_t equals = option.find('=');
  size_t n = strlen(name);
  if (equals == std::string::npos)
    return option == name;
  if (option.compare(0, n, name) != 0 || equals > n + 1)
    return false;
  *value = option.substr(equals + 1);
  return true;
}

const char *const dangerous[] = {"port", "report", "zip", "help", "covfilter-file"};

bool plain(const std::string &name)
{
  if (name.empty() || name[0] == '.' || name[0] == '-')
    return false;
  for (unsigned char c : name)
    if (!isalnum(c) && c != '.' && c != '_' && c != '-')
      return false;
  return true;
}

const std::string documents = "/data/Doc, 'it\"s' \\ here";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0')); // the command channel's text is a C string
  std::vector<std::string> read = profiler_reading(text.c_str());
  REQUIRE(split_log_profiler_options(text) == read);

  bool harmful = false;
  for (const std::string &option : read) {
    std::string value;
    if (profiler_matches(option, "output", &value) && option != "output" && !plain(value))
      harmful = true;
    for (const char *name : dangerous)
      if (profiler_matches(option, name, &value))
        harmful = true;
  }
  LogProfilerVerdict verdict = filter_log_profiler_options(text, documents);
  if (harmful)
    REQUIRE(!verdict.accepted);
  REQUIRE(verdict.accepted == verdict.refusals.empty());
  if (!verdict.accepted) {
    REQUIRE(verdict.description.empty());
    return 0;
  }
  REQUIRE(verdict.description.compare(0, 4, "log:") == 0);
  std::vector<std::string> loaded = profiler_reading(verdict.description.c_str() + 4);
  int outputs = 0;
  for (const std::string &option : loaded) {
    std::string value;
    for (const char *name : dangerous)
      REQUIRE(!profiler_matches(option, name, &value));
    if (profiler_matches(option, "output", &value)) {
      outputs++;
      REQUIRE(value.compare(0, documents.size() + 1, documents + "/") == 0);
      REQUIRE(plain(value.substr(documents.size() + 1)));
    } else {
      // Every other option loaded is one the IDE asked for.
      bool asked = false;
      for (const std::string &option_read : read)
        asked = asked || option_read == option;
      REQUIRE(asked);
    }
  }
  REQUIRE(outputs == 1);
  REQUIRE(loaded.back().compare(0, 7, "output=") == 0);
  return 0;
}
