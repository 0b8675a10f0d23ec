// Runs fuzz inputs through a fuzz target without libFuzzer: every file named, or
// every file in a folder named, once, in name order. The regression tests use it,
// in the ordinary build and the sanitizer build alike.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> inputs(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "replay: no such file or folder: %s\n", path.c_str());
        return {};
    }
    if (!S_ISDIR(st.st_mode)) return {path};
    std::vector<std::string> files;
    if (DIR* d = ::opendir(path.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string f = path + "/" + e->d_name;
            if (e->d_name[0] != '.' && ::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(f);
        }
        ::closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    kv::fuzz::loud = true;
    int runs = 0, missing = 0;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        struct stat st {};
        if (::stat(arg.c_str(), &st) != 0) ++missing;
        for (const std::string& f : inputs(arg)) {
            std::ifstream in(f, std::ios::binary);
            const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::fprintf(stderr, "replay: %s (%zu bytes)\n", f.c_str(), bytes.size());
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            ++runs;
        }
    }
    std::printf("replay: %d inputs ran without a finding\n", runs);
    return missing ? 1 : 0;
}
