// Replays every file of a corpus folder (or the files named) through a fuzz
// target, so the corpus runs as a plain regression test.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static int runFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(data.data(), data.size());
  return 0;
}

int main(int argc, char** argv) {
  int failures = 0, count = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st{};
    if (::stat(argv[i], &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      DIR* d = ::opendir(argv[i]);
      if (!d) continue;
      while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        failures += runFile(std::string(argv[i]) + "/" + e->d_name);
        ++count;
      }
      ::closedir(d);
    } else {
      failures += runFile(argv[i]);
      ++count;
    }
  }
  // An empty input always runs too.
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::printf("replayed %d inputs\n", count);
  return failures ? 1 : 0;
}
