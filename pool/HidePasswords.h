#pragma once

// A database password given on the command line (password=… in a connection string, or the user:password@
// of a postgresql:// URI) is overwritten with 'x' in the process's own argument memory, which is what `ps`
// and /proc/<pid>/cmdline show to every user of the machine. It stays visible for the moment between the
// start and this call, so the manual still says to keep passwords in ~/.pgpass, PGSERVICE, @FILE or env:NAME.
#include <string>
#include <vector>

namespace quorvix::pool {

// A copy of the program's arguments for the application object, which keeps pointers into what it is
// given: the process's own argument memory can then lose its passwords (hidePasswords) while the program
// still reads them from this copy. Lives as long as the application object.
class ArgumentCopy {
public:
    ArgumentCopy(int argc, char* argv[]) : kept_(argv, argv + argc), count_(argc) {
        for (std::string& argument : kept_)
            pointers_.push_back(argument.data());
        pointers_.push_back(nullptr);
    }
    int& count() { return count_; }
    char** values() { return pointers_.data(); }

private:
    std::vector<std::string> kept_;
    std::vector<char*> pointers_;
    int count_;
};

// Overwrites the passwords in argv[1..argc-1] in place; gives how many it hid.
int hidePasswords(int argc, char* argv[]);

} // namespace quorvix::pool
