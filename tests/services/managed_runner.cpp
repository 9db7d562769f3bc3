// Runs a managed test app in-process, with the host's exported functions
// visible to its [DllImport("__Internal")] calls: the support services are
// tested from managed code without the launch sequence or the binding
// assembly. Usage: managed_runner APP.exe [ARGS...]; exits with Main's result.
#include <mono/jit/jit.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/mono-config.h>

#include <cstdio>

int main(int argc, char **argv)
{
  if (argc < 2) {
    std::fprintf(stderr, "usage: managed_runner APP.exe [ARGS...]\n");
    return 2;
  }
  // The class library's own native helpers are mapped by Mono's configuration.
  mono_config_parse(nullptr);
  MonoDomain *domain = mono_jit_init(argv[1]);
  MonoAssembly *assembly = mono_domain_assembly_open(domain, argv[1]);
  if (assembly == nullptr) {
    std::fprintf(stderr, "managed_runner: cannot open %s\n", argv[1]);
    return 2;
  }
  int rv = mono_jit_exec(domain, assembly, argc - 1, argv + 1);
  mono_jit_cleanup(domain);
  return rv;
}
