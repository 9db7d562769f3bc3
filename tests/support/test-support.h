// Helpers shared by the host's tests.
#ifndef BREVANE_TEST_SUPPORT_H
#define BREVANE_TEST_SUPPORT_H

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace testsupport {

// A regular expression that matches `text` literally, for death tests.
inline std::string literal(const std::string &text)
{
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
      out += '\\';
    out += c;
  }
  return out;
}

// A scratch directory tree, removed with its contents at the end.
class TempDir {
public:
  TempDir()
  {
    char tmpl[] = "/tmp/brevane-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // Creates `relative` (and its parent directories) holding `content`.
  std::string file(const std::string &relative, const std::string &content = "x") const
  {
    std::string full = path_ + "/" + relative;
    std::system(("mkdir -p \"$(dirname '" + full + "')\"").c_str());
    std::ofstream(full) << content;
    return full;
  }
  std::string dir(const std::string &relative) const
  {
    std::string full = path_ + "/" + relative;
    std::system(("mkdir -p '" + full + "'").c_str());
    return full;
  }

private:
  std::string path_;
};

} // namespace testsupport

#endif
