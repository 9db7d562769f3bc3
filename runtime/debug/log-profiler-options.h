// The IDE's options for Mono's log profiler, read the way the profiler
// reads them and rebuilt from what the host accepts. Plain C++: the fuzzer
// compiles this unit on its own.
#ifndef BREVANE_LOG_PROFILER_OPTIONS_H
#define BREVANE_LOG_PROFILER_OPTIONS_H

#include <string>
#include <vector>

// The profiler's own split of its options text (what follows "log:"): an
// unquoted ',' ends an option; '\' makes the next character plain; a ' or "
// opens a quoted run that only the same quote closes (an unclosed run goes
// to the end); a '\' at the very end is dropped; empty options are skipped.
std::vector<std::string> split_log_profiler_options(const std::string &text);

// The inverse for the texts the host builds: every character the split
// treats specially is escaped, so the split gives `option` back whole.
std::string quote_log_profiler_option(const std::string &option);

struct LogProfilerRefusal {
  std::string option; // as the profiler would read it
  const char *reason; // why the host refuses it
};

// What the host makes of the IDE's options: either a description to load
// ("log:" and the accepted options, the output always a plain file name in
// `documents`) or the options it refused, none of which are loaded.
struct LogProfilerVerdict {
  bool accepted = false;
  std::string description;
  std::vector<LogProfilerRefusal> refusals;
};

// `options` is the text after "log:". Only options that neither run a
// command, name a file nor open a port pass; "output=NAME" passes for a
// plain NAME, which goes into `documents`; without an output (or with a bare
// "output"), the profile goes to "output.mlpd" in `documents`. An empty
// `documents` refuses every output.
LogProfilerVerdict filter_log_profiler_options(const std::string &options, const std::string &documents);

// The reasons, for messages and tests.
extern const char *const log_profiler_refused_output;

#endif
