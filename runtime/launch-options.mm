// Launch options: "-name", "--name" or "/name", with the value inline after
// "=" or ":" or in the next element.
#import <Foundation/Foundation.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "brevane.h"
#include "launch-options.h"
#include "tessarine-debug.h"

// Splits an option element into its name (copied into `name`) and inline
// value; returns false when the element is no option.
static bool split_option(char *element, char *name, size_t size, char **value)
{
  const char *text;
  if (element[0] == '-')
    text = element[1] == '-' ? element + 2 : element + 1;
  else if (element[0] == '/')
    text = element + 1;
  else
    return false;

  // The separator is searched from the name's second character on.
  const char *separator = text[0] == 0 ? nullptr : strpbrk(text + 1, "=:");
  size_t length = separator != nullptr ? static_cast<size_t>(separator - text) : strlen(text);
  if (length >= size)
    length = size - 1; // longer than any option: matches nothing either way
  memcpy(name, text, length);
  name[length] = 0;
  *value = separator != nullptr && separator[1] != 0 ? const_cast<char *>(separator + 1) : nullptr;
  return true;
}

// NAME=VALUE, split at the first "="; a value that names no variable sets
// nothing and says so.
static void set_environment(const char *assignment)
{
  const char *equals = strchr(assignment, '=');
  if (equals == nullptr) {
    brevane_printf("Tessarine: --setenv needs NAME=VALUE; '%s' has no '=' and sets nothing.", assignment);
    return;
  }
  if (equals == assignment) {
    brevane_printf("Tessarine: --setenv needs a NAME before the '='; '%s' sets nothing.", assignment);
    return;
  }
  char *copy = strdup(assignment);
  copy[equals - assignment] = 0;
  BREVANE_LOG_VERBOSE("Tessarine: Setting %s=%s", copy, equals + 1);
  setenv(copy, equals + 1, 1);
  free(copy);
}

// The host's diagnostics are off unless a developer asks for them (the
// command-line IDE's --verbose passes this option).
static void set_log_level(const char *value)
{
  char *end = nullptr;
  errno = 0;
  long level = strtol(value, &end, 10);
  if (end == value || *end != 0 || errno != 0 || level < 0 || level > 100) {
    brevane_printf("Tessarine: --log-level takes a number from 0 to 100, not '%s'.", value);
    return;
  }
  brevane_log_level = static_cast<int32_t>(level);
}

static void set_port(const char *text)
{
  PortText parsed = parse_port_text(text);
  if (parsed.problem != nullptr)
    brevane_printf("Tessarine: --wendlescope-port: the port '%s' %s; the port is %i.", text, parsed.problem,
                   parsed.port);
  tessarine_set_wendlescope_port(parsed.port);
}

void parse_launch_options(int32_t argc, char **argv, ManagedArguments *managed)
{
  for (int32_t i = 0; i < argc; i++) {
    char name[256];
    char *value;
    if (!split_option(argv[i], name, sizeof(name), &value))
      continue;

    bool takes_value = strcmp(name, "wendlescope-port") == 0 || strcmp(name, "connection-mode") == 0 ||
                       strcmp(name, "app-arg") == 0 || strcmp(name, "setenv") == 0 || strcmp(name, "log-level") == 0;
    if (takes_value && value == nullptr) {
      if (i + 1 < argc) {
        value = argv[++i];
      } else {
        brevane_printf("Tessarine: --%s requires an argument.", name);
        continue;
      }
    }

    if (strcmp(name, "debugtrack") == 0) {
      brevane_gc_pump = true;
    } else if (strcmp(name, "wendlescope-port") == 0) {
      set_port(value);
    } else if (strcmp(name, "connection-mode") == 0) {
      tessarine_set_connection_mode(value);
    } else if (strcmp(name, "log-level") == 0) {
      set_log_level(value);
    }

    if (strcmp(name, "app-arg") == 0) {
      managed->args[managed->count++] = value;
    } else if (strcmp(name, "setenv") == 0) {
      set_environment(value);
    }
  }
}
