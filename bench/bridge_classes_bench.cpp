// The registrar at the device binding's scale: generation time for a stress
// binding of about 660 generated classes against the binding stand-in, the
// loaded size the generated code adds to an executable, and the launch-time
// cost of registering the classes (module initializers plus the map's
// filling function), each against the same launcher stand-in without
// generated classes, measured in this run.
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ratio.h"

extern char **environ;

namespace {

struct Run {
  double seconds = 0;
  std::string out;
};

Run run(std::vector<std::string> argv)
{
  Run result;
  int fds[2];
  if (pipe(fds) != 0)
    return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0); // the registrar's usage message
  std::vector<char *> args;
  for (auto &a : argv)
    args.push_back(&a[0]);
  args.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    close(fds[1]);
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
      result.out.append(buffer, static_cast<size_t>(n));
    waitpid(pid, nullptr, 0);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } else {
    close(fds[1]);
  }
  close(fds[0]);
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

long field(const std::string &out, const char *name)
{
  size_t at = out.find(name);
  return at == std::string::npos ? -1 : std::atol(out.c_str() + at + strlen(name));
}

// Bytes of the sections an ELF file maps into memory (code and data, not
// debug information or symbol tables).
long loaded_size(const char *path)
{
  int fd = open(path, O_RDONLY);
  if (fd < 0)
    return -1;
  struct stat st;
  fstat(fd, &st);
  void *map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED)
    return -1;
  auto *header = static_cast<const Elf64_Ehdr *>(map);
  auto *sections = reinterpret_cast<const Elf64_Shdr *>(static_cast<const char *>(map) + header->e_shoff);
  long total = 0;
  for (int i = 0; i < header->e_shnum; i++)
    if ((sections[i].sh_flags & SHF_ALLOC) != 0)
      total += static_cast<long>(sections[i].sh_size);
  munmap(map, static_cast<size_t>(st.st_size));
  return total;
}

void generate(benchmark::State &state, const char *binding)
{
  for (auto _ : state)
    state.SetIterationTime(run({MONO_EXE, REGISTRAR_EXE, binding, GENERATED_SCRATCH}).seconds);
}

void BM_generate_stress(benchmark::State &state)
{
  generate(state, STRESS_BINDING);
}
BENCHMARK(BM_generate_stress)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_generate_binding(benchmark::State &state)
{
  generate(state, BINDING);
}
BENCHMARK(BM_generate_binding)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The registrar's start and its usage message: mono and the tool, no work.
void BM_registrar_start(benchmark::State &state)
{
  for (auto _ : state)
    state.SetIterationTime(run({MONO_EXE, REGISTRAR_EXE}).seconds);
}
BENCHMARK(BM_registrar_start)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Manual time: what the probe measured of its own load, the generated
// classes' module initializers and the map's filling function together.
void load(benchmark::State &state, const char *probe)
{
  long initializers = 0, create = 0, n = 0;
  for (auto _ : state) {
    Run r = run({probe});
    long i = field(r.out, "initializers_ns="), c = field(r.out, "create_classes_ns=");
    initializers += i;
    create += c;
    n++;
    state.SetIterationTime(static_cast<double>(i + c) * 1e-9);
  }
  state.counters["initializers_us"] = n == 0 ? 0 : static_cast<double>(initializers) / n / 1000;
  state.counters["create_classes_us"] = n == 0 ? 0 : static_cast<double>(create) / n / 1000;
}

void BM_load_without_classes(benchmark::State &state)
{
  load(state, PROBE_WITHOUT);
}
BENCHMARK(BM_load_without_classes)->UseManualTime()->Iterations(40)->Unit(benchmark::kMicrosecond);

void BM_load_binding_classes(benchmark::State &state)
{
  load(state, PROBE_BINDING);
}
BENCHMARK(BM_load_binding_classes)->UseManualTime()->Iterations(40)->Unit(benchmark::kMicrosecond);

void BM_load_stress_classes(benchmark::State &state)
{
  load(state, PROBE_STRESS);
}
BENCHMARK(BM_load_stress_classes)->UseManualTime()->Iterations(40)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
  std::map<std::string, double> times;
  int rc = bench::run_and_print_ratios(argc, argv,
                                       {
                                           {"BM_generate_stress", "BM_registrar_start", 20.0},
                                           {"BM_generate_stress", "BM_generate_binding", 10.0},
                                       },
                                       &times);
  std::printf("generation (ms, minus the registrar's own start): stress %.1f, binding stand-in %.1f\n",
              times["BM_generate_stress"] - times["BM_registrar_start"],
              times["BM_generate_binding"] - times["BM_registrar_start"]);
  long without = loaded_size(PROBE_WITHOUT), binding = loaded_size(PROBE_BINDING), stress = loaded_size(PROBE_STRESS);
  std::printf("loaded size added by the generated code (KiB): stress %.1f, binding stand-in %.1f\n",
              (stress - without) / 1024.0, (binding - without) / 1024.0);
  double binding_cost = times["BM_load_binding_classes"] - times["BM_load_without_classes"];
  double stress_cost = times["BM_load_stress_classes"] - times["BM_load_without_classes"];
  std::printf("launch-time registration (us, against the launcher without them): stress %.1f, binding stand-in %.1f "
              "(goal for the stand-in: under 1000: %s)\n",
              stress_cost, binding_cost, binding_cost < 1000 ? "met" : "NOT met");
  // The registrar's own summary of the stress output: its first comment lines.
  FILE *generated = std::fopen(STRESS_GENERATED, "r");
  char line[512];
  for (int i = 0; generated != nullptr && i < 7 && std::fgets(line, sizeof line, generated) != nullptr; i++)
    std::printf("stress output %s", line);
  if (generated != nullptr)
    std::fclose(generated);
  return rc;
}
