// A stand-in for the downloaded set-up: writes how it was started (its
// arguments, one a line, then "cwd=" and its working folder) into the file
// beside it named after it with ".ran" added, and ends. The update server
// fake serves it with the set-up's trailer appended.
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
    if (argc < 1) return 2;
    std::filesystem::path self = std::filesystem::absolute(argv[0]);
    std::ofstream out(self.string() + ".ran.tmp", std::ios::binary | std::ios::trunc);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    std::error_code ec;
    out << "cwd=" << std::filesystem::current_path(ec).string() << "\n";
    out.close();
    std::filesystem::rename(self.string() + ".ran.tmp", self.string() + ".ran");
    return 0;
}
