// Writes the shells' completions that the table of options makes into the directory given
// (packaging/ of the sources): `parentry_completions packaging`.
#include <cstdio>
#include <fstream>
#include <string>

#include "app/completions.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  for (const parentry::CompletionFile& file : parentry::kCompletionFiles) {
    std::string path = std::string(argv[1]) + "/" + file.name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << file.make();
    if (!out.flush()) {
      std::fprintf(stderr, "could not write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
