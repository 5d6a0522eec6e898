// The floor for the installation's moves and clean-up: the same renames and
// deletions InstallPackage makes once the package is extracted into
// <base>/install, and nothing else (no journal, no checks, no attributes).
// Prints {"seconds": ...}.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Files below root (relative, '/'-separated) and its folders, deepest last.
void Walk(const std::string& root, const std::string& relative, std::vector<std::string>& files,
          std::vector<std::string>& folders) {
  DIR* dir = ::opendir((root + relative).c_str());
  if (!dir) return;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type == DT_DIR) {
      folders.push_back(relative + name + "/");
      Walk(root, relative + name + "/", files, folders);
    } else {
      files.push_back(relative + name);
    }
  }
  ::closedir(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: install_floor <base folder>\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string base = std::string(argv[1]) + "/";
  const std::string staging = base + "install/";
  std::vector<std::string> files, folders;
  Walk(staging, "", files, folders);
  for (const std::string& folder : folders) ::mkdir((base + folder).c_str(), 0777);
  std::vector<std::string> backups;
  for (const std::string& file : files) {
    const std::string target = base + file;
    if (::rename(target.c_str(), (target + ".sutmp").c_str()) == 0) backups.push_back(target + ".sutmp");
    if (::rename((staging + file).c_str(), target.c_str()) != 0) return 1;
  }
  ::unlink((base + "QVOInstall.data").c_str());
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) ::rmdir((staging + *folder).c_str());
  ::rmdir(staging.c_str());
  for (const std::string& backup : backups) ::unlink(backup.c_str());
  std::printf("{\"seconds\": %.6f}\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}
