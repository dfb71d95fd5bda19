// Runs a fuzz target without libFuzzer: feeds it every file of the
// directories (or files) named on the command line, so that CTest replays
// the seed and regression corpora in the ordinary builds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size);

namespace {

namespace fs = std::filesystem;

// The inputs under `arg`, in name order; hidden files (placeholders such as
// .gitkeep) are not inputs. Returns false when `arg` does not exist.
bool Inputs(const fs::path& arg, std::vector<fs::path>* out) {
  std::error_code ec;
  if (fs::is_regular_file(arg, ec)) {
    out->push_back(arg);
    return true;
  }
  if (!fs::is_directory(arg, ec)) return false;
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(arg, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name[0] != '.') {
      found.push_back(entry.path());
    }
  }
  if (ec) return false;
  std::sort(found.begin(), found.end());
  out->insert(out->end(), found.begin(), found.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " DIR_OR_FILE...\n";
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::vector<fs::path> inputs;
    if (!Inputs(argv[i], &inputs)) {
      std::cerr << argv[i] << ": no such file or directory\n";
      return 1;
    }
    for (const fs::path& p : inputs) {
      std::ifstream in(p, std::ios::binary);
      const std::string data((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) {
        std::cerr << p.string() << ": cannot be read\n";
        return 1;
      }
      // A crash or failed check aborts here, naming the input above it.
      std::cerr << "replaying " << p.string() << "\n";
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()),
                             data.size());
    }
    std::cout << argv[i] << ": " << inputs.size() << " inputs replayed\n";
  }
  return 0;
}
