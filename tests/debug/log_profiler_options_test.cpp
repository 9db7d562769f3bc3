// The host's reading of the IDE's log-profiler options against the stock
// mono's own: the same split and unquoting on random texts, the spellings
// that make mono run a command refused, random hostile texts whose command
// mono runs always refused, and every accepted description read back by
// mono as it was meant (the profile in the documents folder, nothing run).
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log-profiler-options.h"
#include "process.h"

namespace {

using testsupport::ProcessResult;
using testsupport::run_process;
using Strings = std::vector<std::string>;

class TempFolder {
public:
  explicit TempFolder(const std::string &inner = "")
  {
    char pattern[] = "/tmp/brevane-log-profiler-XXXXXX";
    root = mkdtemp(pattern);
    path = root;
    if (!inner.empty()) {
      path += "/" + inner;
      mkdir(path.c_str(), 0700);
    }
  }
  ~TempFolder() { run_process({"/bin/rm", "-rf", root}); }
  bool has(const std::string &name) const { return access((path + "/" + name).c_str(), F_OK) == 0; }
  std::string root, path;
};

ProcessResult run_mono(const std::string &description)
{
  return run_process({MONO_EXE, "--profile=" + description, PROFILED_APP}, {}, 60);
}

// The options mono could not parse, in its order: mono names each one as it
// read it.
Strings unparsed(const ProcessResult &r)
{
  static const std::string prefix = "Could not parse argument '";
  Strings options;
  std::string text = r.out + r.err;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    size_t start = at + prefix.size();
    size_t end = text.find("'\n", start);
    if (end == std::string::npos)
      break;
    options.push_back(text.substr(start, end - start));
  }
  return options;
}

// Runs `count` jobs, a few at a time: each mono run waits for its
// profiler's shutdown.
void in_parallel(int count, const std::function<void(int)> &job)
{
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; w++)
    workers.emplace_back([&] {
      for (int i; (i = next++) < count;)
        job(i);
    });
  for (auto &worker : workers)
    worker.join();
}

TEST(LogProfilerOptions, SplitAndUnquotingAgreeWithMono)
{
  // Upper-case letters only: no option mono knows, so mono names every one.
  const std::string alphabet = "XXYY==|, \\\\''\"\"";
  std::mt19937 random(20270102);
  std::vector<std::string> texts(32);
  for (auto &text : texts) {
    size_t length = 8 + random() % 40;
    for (size_t i = 0; i < length; i++)
      text += alphabet[random() % alphabet.size()];
  }
  TempFolder folder;
  std::vector<Strings> seen(texts.size());
  // A plain output first keeps the profile out of the working folder; the
  // text after it starts in a clean state.
  in_parallel(static_cast<int>(texts.size()), [&](int i) {
    seen[i] = unparsed(run_mono("log:output=" + folder.path + "/" + std::to_string(i) + ".mlpd," + texts[i]));
  });
  for (size_t i = 0; i < texts.size(); i++)
    EXPECT_EQ(split_log_profiler_options(texts[i]), seen[i]) << "text: " << texts[i];
}

// Spellings of an output that mono takes as a command to run.
const char *const command_spellings[] = {
    "output=|touch pwned",  "\"output=|touch pwned\"",   "\\output=|touch pwned",     "out'put=|touch pwned",
    "outputs=|touch pwned", "o\"utput\"=|touch\\ pwned", "alloc,output=|touch pwned",
};

TEST(LogProfilerOptions, EverySpellingThatRunsACommandInMonoIsRefused)
{
  const int count = sizeof(command_spellings) / sizeof(command_spellings[0]);
  std::vector<std::unique_ptr<TempFolder>> folders;
  for (int i = 0; i < count; i++)
    folders.push_back(std::make_unique<TempFolder>());
  // mono's working folder is this test's; the command names its own folder.
  std::vector<std::string> texts;
  for (int i = 0; i < count; i++) {
    std::string text = command_spellings[i];
    text.replace(text.find("pwned"), 5, folders[i]->path + "/pwned");
    texts.push_back(text);
  }
  in_parallel(count, [&](int i) { run_mono("log:" + texts[i]); });
  for (int i = 0; i < count; i++) {
    SCOPED_TRACE(texts[i]);
    EXPECT_TRUE(folders[i]->has("pwned")) << "mono ran no command: the row shows nothing";
    LogProfilerVerdict verdict = filter_log_profiler_options(texts[i], "/documents");
    EXPECT_FALSE(verdict.accepted);
    EXPECT_EQ(verdict.description, "");
    ASSERT_EQ(verdict.refusals.size(), 1u);
    EXPECT_EQ(verdict.refusals[0].option.find("output"), 0u) << verdict.refusals[0].option;
  }
}

// Random texts from the pieces of hostile options, through mono as they
// are and through the filter: whenever mono runs the command, the filter
// has refused; whatever the filter accepts, mono reads back with nothing
// run and nothing it cannot parse, the profile in the documents folder.
TEST(LogProfilerOptions, RandomHostileTextsAgainstMono)
{
  // One to four options, each a name and perhaps a value, with quotes and
  // escapes thrown in: mostly no-ops for mono's reading, now and then an
  // unpaired quote that changes it.
  const Strings names = {"output", "outputs", "output", "port", "alloc", "sample", "heapshot", "report", "X"};
  const Strings noise = {"''", "\"\"", "\\", "'", "\""};
  std::mt19937 random(4242);
  const int count = 40;
  std::vector<std::unique_ptr<TempFolder>> folders;
  // Odd characters in the documents folder's name, which the rebuilt text
  // must carry through mono's unquoting.
  for (int i = 0; i < count; i++)
    folders.push_back(std::make_unique<TempFolder>("docs, it's \"odd\" \\ here"));
  std::vector<std::string> originals(count);
  std::vector<LogProfilerVerdict> verdicts(count);
  std::vector<ProcessResult> rebuilt(count);
  std::vector<bool> ran(count), rebuilt_ran(count);
  for (int i = 0; i < count; i++) {
    // The command names the run's own file before the noise goes in: noise
    // inside the name still unquotes to that file, so a command run with
    // its name broken up is seen too.
    const std::string command = "|touch " + folders[i]->root + "/pwned";
    const Strings values = {command, command, "name.mlpd", "#1", "10", "", "+name", "/abs"};
    std::string text;
    for (size_t n = 1 + random() % 4; n > 0; n--) {
      std::string option = names[random() % names.size()];
      if (random() % 4 != 0)
        option += "=" + values[random() % values.size()];
      for (size_t k = random() % 3; k > 0; k--)
        option.insert(random() % (option.size() + 1), noise[random() % (k == 1 && random() % 4 == 0 ? 5 : 3)]);
      text += (text.empty() ? "" : ",") + option;
    }
    originals[i] = text;
    verdicts[i] = filter_log_profiler_options(text, folders[i]->path);
  }
  in_parallel(count, [&](int i) {
    // The plain output first keeps mono's default profile out of this
    // test's working folder.
    run_mono("log:output=" + folders[i]->root + "/base.mlpd," + originals[i]);
    ran[i] = access((folders[i]->root + "/pwned").c_str(), F_OK) == 0;
    unlink((folders[i]->root + "/pwned").c_str());
    if (verdicts[i].accepted) {
      rebuilt[i] = run_mono(verdicts[i].description);
      rebuilt_ran[i] = access((folders[i]->root + "/pwned").c_str(), F_OK) == 0;
    }
  });
  int commands = 0, accepted = 0;
  for (int i = 0; i < count; i++) {
    SCOPED_TRACE(originals[i]);
    commands += ran[i];
    if (ran[i])
      EXPECT_FALSE(verdicts[i].accepted) << verdicts[i].description;
    if (!verdicts[i].accepted)
      continue;
    accepted++;
    EXPECT_FALSE(rebuilt_ran[i]);
    EXPECT_EQ(rebuilt[i].exit_code, 0) << rebuilt[i].err;
    EXPECT_EQ(unparsed(rebuilt[i]), Strings{}) << verdicts[i].description;
    std::string description = verdicts[i].description;
    std::string name = description.substr(description.rfind('/') + 1);
    EXPECT_TRUE(folders[i]->has(name)) << description;
  }
  // The texts must exercise both sides.
  EXPECT_GT(commands, 0);
  EXPECT_GT(accepted, 0);
}

TEST(LogProfilerOptions, AcceptedDescriptionsReachMonoAsMeant)
{
  const Strings rows = {"", "nodefaults,alloc,sample=100", "output=trace.mlpd,heapshot=5gc,calls", "output",
                        "noalloc,heapshot-on-shutdown,maxframes=8"};
  std::vector<std::unique_ptr<TempFolder>> folders;
  std::vector<LogProfilerVerdict> verdicts;
  for (const auto &row : rows) {
    folders.push_back(std::make_unique<TempFolder>("Documents, 'quoted'"));
    verdicts.push_back(filter_log_profiler_options(row, folders.back()->path));
  }
  std::vector<ProcessResult> results(rows.size());
  in_parallel(static_cast<int>(rows.size()), [&](int i) {
    if (verdicts[i].accepted)
      results[i] = run_mono(verdicts[i].description);
  });
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(rows[i]);
    ASSERT_TRUE(verdicts[i].accepted);
    EXPECT_EQ(results[i].exit_code, 0) << results[i].err;
    EXPECT_EQ(unparsed(results[i]), Strings{});
    EXPECT_TRUE(folders[i]->has(i == 2 ? "trace.mlpd" : "output.mlpd")) << verdicts[i].description;
  }
}

} // namespace
