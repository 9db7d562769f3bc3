// The IDE's options for the log profiler, read the way the profiler reads
// them and rebuilt from what the host accepts.
#include "log-profiler-options.h"

#include <string.h>

std::vector<std::string> split_log_profiler_options(const std::string &text)
{
  std::vector<std::string> options;
  std::string option;
  char quote = '\0';
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == ',' && quote == '\0') {
      if (!option.empty())
        options.push_back(option);
      option.clear();
    } else if (c == '\\') {
      if (i + 1 < text.size())
        option += text[++i];
    } else if ((c == '\'' || c == '"') && quote == '\0') {
      quote = c;
    } else if (c == quote) {
      quote = '\0';
    } else {
      option += c;
    }
  }
  if (!option.empty())
    options.push_back(option);
  return options;
}

std::string quote_log_profiler_option(const std::string &option)
{
  std::string quoted;
  for (char c : option) {
    if (c == ',' || c == '\\' || c == '\'' || c == '"')
      quoted += '\\';
    quoted += c;
  }
  return quoted;
}

const char *const log_profiler_refused_output = "only a plain file name is accepted";

namespace {

const char *const refused_command = "it names a file or a command";
const char *const refused_port = "it opens a listening port";
const char *const refused_exit = "it ends the app";
const char *const refused_unknown = "it is not an option the host passes on";
const char *const refused_value = "its value is not one the host passes on";

bool all_digits(const std::string &text)
{
  return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
}

bool ends_with(const std::string &text, const char *suffix)
{
  size_t n = strlen(suffix);
  return text.size() > n && text.compare(text.size() - n, n, suffix) == 0;
}

// "ondemand", or every N milliseconds ("Nms") or collections ("Ngc").
bool heapshot_mode(const std::string &value)
{
  if (value == "ondemand")
    return true;
  return (ends_with(value, "ms") || ends_with(value, "gc")) && all_digits(value.substr(0, value.size() - 2));
}

enum class Value { None, Number, HeapshotMode };

// The options the host passes on: none runs a command, names a file or
// opens a port. Events may also be turned off with "no" before their name.
struct Allowed {
  const char *name;
  Value value; // what may follow "=", besides nothing
  bool negatable;
};

const Allowed allowed[] = {
    {"exception", Value::None, true},
    {"monitor", Value::None, true},
    {"gc", Value::None, true},
    {"gcalloc", Value::None, true},
    {"gcmove", Value::None, true},
    {"gcroot", Value::None, true},
    {"gchandle", Value::None, true},
    {"finalization", Value::None, true},
    {"counter", Value::None, true},
    {"counters", Value::None, true},
    {"jit", Value::None, true},
    {"alloc", Value::None, true},
    {"legacy", Value::None, true},
    {"nodefaults", Value::None, false},
    {"calls", Value::None, false},
    {"heapshot-on-shutdown", Value::None, false},
    {"sample", Value::Number, false},
    {"sample-real", Value::Number, false},
    {"heapshot", Value::HeapshotMode, false},
    {"maxframes", Value::Number, false},
    {"calldepth", Value::Number, false},
    {"maxsamples", Value::Number, false},
};

// Options refused with a reason of their own (the profiler also takes any
// of these names with one more character before "=").
struct Refused {
  const char *name;
  const char *reason;
};

const Refused refused[] = {
    {"report", refused_command}, {"zip", refused_command}, {"covfilter-file", refused_command},
    {"port", refused_port},      {"help", refused_exit},
};

// A name the profiler takes as a plain file: not a command ("|"), a
// descriptor ("#"), a per-process name ("+"), a path, a substitution ("%")
// or anything a shell or the option syntax would read.
bool plain_file_name(const std::string &name)
{
  if (name.empty() || name[0] == '.' || name[0] == '-')
    return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

// Null when the option passes as it is.
const char *refusal_of(const std::string &option)
{
  size_t equals = option.find('=');
  std::string name = option.substr(0, equals);
  bool has_value = equals != std::string::npos;
  std::string value = has_value ? option.substr(equals + 1) : "";
  for (const Refused &r : refused) {
    size_t n = strlen(r.name);
    // The profiler's own match: the name, perhaps one more character, "=".
    if (name == r.name || (has_value && name.compare(0, n, r.name) == 0 && name.size() <= n + 1))
      return r.reason;
  }
  for (const Allowed &a : allowed) {
    bool negated = a.negatable && name.size() > 2 && name.compare(0, 2, "no") == 0 && name.substr(2) == a.name;
    if (name != a.name && !negated)
      continue;
    if (!has_value)
      return nullptr;
    if (negated || a.value == Value::None)
      return refused_value;
    bool ok = a.value == Value::Number ? all_digits(value) : heapshot_mode(value);
    return ok ? nullptr : refused_value;
  }
  return refused_unknown;
}

bool is_output(const std::string &option)
{
  // The profiler's match for "output", as for the refused names above.
  if (option == "output")
    return true;
  size_t equals = option.find('=');
  return equals != std::string::npos && option.compare(0, 6, "output") == 0 && equals <= 7;
}

} // namespace

LogProfilerVerdict filter_log_profiler_options(const std::string &options, const std::string &documents)
{
  LogProfilerVerdict verdict;
  std::vector<std::string> kept;
  std::string output_name = "output.mlpd";
  for (const std::string &option : split_log_profiler_options(options)) {
    if (is_output(option)) {
      if (option == "output")
        continue; // the default name, in the documents folder
      size_t equals = option.find('=');
      std::string name = option.substr(equals + 1);
      if (equals != 6 || !plain_file_name(name) || documents.empty()) {
        verdict.refusals.push_back({option, log_profiler_refused_output});
        continue;
      }
      output_name = name;
      continue;
    }
    if (const char *reason = refusal_of(option)) {
      verdict.refusals.push_back({option, reason});
      continue;
    }
    kept.push_back(option);
  }
  if (documents.empty() && verdict.refusals.empty())
    verdict.refusals.push_back({"output=" + output_name, log_profiler_refused_output});
  if (!verdict.refusals.empty())
    return verdict;
  kept.push_back("output=" + documents + "/" + output_name);
  verdict.accepted = true;
  verdict.description = "log:";
  for (size_t i = 0; i < kept.size(); i++)
    verdict.description += (i == 0 ? "" : ",") + quote_log_profiler_option(kept[i]);
  return verdict;
}
